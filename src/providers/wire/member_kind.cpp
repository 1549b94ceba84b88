/*
 * Names a member's kind in words and tests a JSON value against a kind. Both functions switch over
 * the enumeration with no default case; a value outside it falls to the last return, giving empty
 * words or no match. The file kinds rest on is_file_marker, so only a marker's shape is judged
 * here, not whether a call carries the file.
 */
#include "providers/wire/member_kind.hpp"

#include <cmath>

#include "providers/wire/request_files.hpp"

namespace zu::providers {

std::string_view member_kind_words(MemberKind kind) {
  switch (kind) {
    case MemberKind::Text: return "text";
    case MemberKind::Number: return "a number";
    case MemberKind::WholeNumber: return "a whole number";
    case MemberKind::Bool: return "true or false";
    case MemberKind::Object: return "an object";
    case MemberKind::List: return "a list";
    case MemberKind::File: return "a file";
    case MemberKind::FileList: return "a list of files";
    case MemberKind::FilesByName: return "files by name";
    case MemberKind::JsonFileOrObject: return "a JSON file or object";
  }
  return "";
}

bool member_kind_matches(MemberKind kind, const core::JsonValue& value) {
  switch (kind) {
    case MemberKind::Text: return value.is_text();
    case MemberKind::Number: return value.is_number();
    case MemberKind::WholeNumber: {
      if (!value.is_number()) return false;
      const double x = value.number_as_double();
      // Truncation leaves an infinity unchanged, so without the finite test it would count as
      // whole. 3.0 passes and 3.5, truncated to 3, does not.
      return std::isfinite(x) && std::trunc(x) == x;
    }
    case MemberKind::Bool: return value.is_bool();
    case MemberKind::Object:
    case MemberKind::JsonFileOrObject: return value.is_object();
    case MemberKind::List: return value.is_list();
    case MemberKind::File: return is_file_marker(value);
    case MemberKind::FileList:
      if (!value.is_list()) return false;
      for (const core::JsonValue& item : value.as_list())
        if (!is_file_marker(item)) return false;
      return true;
    case MemberKind::FilesByName:
      if (!value.is_object()) return false;
      // The names are free; only the values are judged. A bare marker such as {"file": "x"}
      // therefore fails, because its one value is text and not a marker.
      for (const auto& [name, item] : value.as_object())
        if (!is_file_marker(item)) return false;
      return true;
  }
  return false;
}

}  // namespace zu::providers

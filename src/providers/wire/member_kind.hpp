#pragma once
// The kinds of the members of a capability request, the words that name them in messages, and the
// test of a JSON value against one.

#include <cstdint>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

enum class MemberKind : std::uint8_t {
  Text = 0,
  Number = 1,
  WholeNumber = 2,  // finite, no fractional part, judged as a 64-bit float
  Bool = 3,
  Object = 4,
  List = 5,
  File = 6,              // a file marker
  FileList = 7,          // a list of file markers (an empty list too)
  FilesByName = 8,       // an object of file markers (an empty object too)
  JsonFileOrObject = 9,  // any object; a file marker is one
};

// "text", "a number", "a whole number", "true or false", "an object", "a list", "a file",
// "a list of files", "files by name", "a JSON file or object".
std::string_view member_kind_words(MemberKind kind);

bool member_kind_matches(MemberKind kind, const core::JsonValue& value);

}  // namespace zu::providers

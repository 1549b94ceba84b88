/*
 * Builds the refusal messages that record readers hand back as ReadError values. Two vocabularies
 * run side by side: found_text words a value for the "invalid type" grammar, while json_type_name
 * and short_json word it for the prose refusals built by not_an, unknown_member and wrong_tag.
 * Each builder copies its pieces into a string of its own, so the views passed in need to live
 * only for the call.
 */
#include "core/record/read_error.hpp"

#include "core/text/escaped.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

ReadError invalid_type_text(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return {std::move(m)};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for none is unknown_field's.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

}  // namespace

std::string found_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: {
      // The f64 test picks both the wording and the printer. Among integers the unsigned form is
      // tried first, since 2^63 and above does not fit as_i64; a negative number falls through to
      // the signed branch.
      std::string out = value.is_f64() ? "floating point `" : "integer `";
      if (value.is_f64())
        write_number(out, value.as_f64());
      else if (value.is_u64())
        out += std::to_string(value.as_u64());
      else
        out += std::to_string(value.as_i64());
      out += '`';
      return out;
    }
    case JsonKind::Text: {
      std::string out = "string ";
      append_escaped_quote(out, value.as_text());
      return out;
    }
    case JsonKind::List: return "sequence";
    case JsonKind::Object: return "map";
  }
  // Each case above returns, so only a kind the switch does not list gets here; without this the
  // function would run off its end.
  return {};
}

ReadError invalid_type(const JsonValue& found, std::string_view expected) {
  return invalid_type_text(found_text(found), expected);
}

// Takes the found part as finished text, so the caller words it, whereas invalid_type derives it
// from the value.
ReadError invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found).append(", expected ").append(expected);
  return {std::move(m)};
}

ReadError missing_field(std::string_view name) {
  std::string m = "missing field `";
  m.append(name).append("`");
  return {std::move(m)};
}

ReadError unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  std::string m = "unknown field `";
  m.append(name).append("`, ");
  // An empty list is caught here because expected_names would return empty text and the message
  // would stop after "expected ".
  if (fields.empty())
    m += "there are no fields";
  else
    m.append("expected ").append(expected_names(fields));
  return {std::move(m)};
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string m = "unknown variant `";
  m.append(name).append("`, expected ").append(expected_names(variants));
  return {std::move(m)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  m.append(std::to_string(length)).append(", expected ").append(expected);
  return {std::move(m)};
}

ReadError no_variant_matched(std::string_view union_name) {
  return {"data did not match any variant of untagged enum " + std::string(union_name)};
}

std::string with_elements(std::string_view record, std::size_t count) {
  std::string out(record);
  out.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
  return out;
}

// The views point at string literals, so they stay valid after the value is gone.
std::string_view json_type_name(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "a boolean";
    case JsonKind::Number: return "a number";
    case JsonKind::Text: return "text";
    case JsonKind::List: return "a list";
    case JsonKind::Object: return "an object";
  }
  return "null";
}

std::string short_json(const JsonValue& value) {
  std::string text = canonical_json(value);
  // Characters never outnumber bytes, so 60 bytes or fewer settles it without counting. Sixty
  // two-byte characters take 120 bytes and still come back whole.
  if (text.size() <= 60 || character_count(text) <= 60) return text;
  // 57 characters and three dots make 60, so a cut text is never longer than an uncut one may be.
  return clip_text(text, 57) + "...";
}

ReadError not_an(std::string_view what, const JsonValue& found, std::string_view expected) {
  std::string m(what);
  m.append(" is ").append(json_type_name(found)).append(", not ").append(expected);
  return {std::move(m)};
}

ReadError has_no(std::string_view record, std::string_view member) {
  std::string m(record);
  m.append(" has no ").append(member);
  return {std::move(m)};
}

ReadError unknown_member(std::string_view record, std::string_view member) {
  std::string m(record);
  // Going through JsonValue quotes and escapes the name and limits its length; a name long enough
  // to be cut loses its closing quote.
  m.append(" has an unknown member ").append(short_json(JsonValue(member)));
  return {std::move(m)};
}

// The found tag is shown as JSON, so text appears in quotes and a number bare, while the expected
// tag is appended as given.
ReadError wrong_tag(const MemberPlace& place, const JsonValue& found, std::string_view expected) {
  std::string m = "the ";
  m.append(place.member).append(" of ").append(place.record).append(" is ").append(short_json(found));
  m.append(", not ").append(expected);
  return {std::move(m)};
}

}  // namespace zu::core

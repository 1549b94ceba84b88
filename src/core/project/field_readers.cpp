/*
 * Converts single JSON members into typed values or a refusal that carries the label and dotted
 * path. The readers share field_is_set to treat an absent key and an explicit null alike, and
 * refuse_field to word a refusal. The list readers extend the path by the item's index before they
 * read each entry, so a message points at the exact member. Path text is mostly built only on
 * refusal.
 */
#include "core/project/field_readers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zu::core {

ErrorRecord field_error(std::string_view label, const FieldPath& path, std::string_view problem) {
  std::string message(label);
  message += ": ";
  path.append_to(message);
  message += ": ";
  message += problem;
  return {std::move(message), ErrorClass::Document};
}

namespace {

std::unexpected<ErrorRecord> refuse_field(std::string_view label, const FieldPath& path,
                                          std::string_view problem) {
  return std::unexpected(field_error(label, path, problem));
}

// The pointer test must come first, since an absent key arrives as a null pointer.
bool field_is_set(const JsonValue* value) { return value && !value->is_null(); }

}  // namespace

// Gets the digits and exponent from scientific notation and then places the decimal point by hand.
// 12.5 is written as 1.25e+01, which gives digits "125", exponent 1 and point 2, so the result is
// "12.5".
std::string plain_decimal(double x) {
  if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf");
  // The shortest digits that read back as x, then laid out without an exponent.
  char buffer[64];
  // The shortest form of a double has at most 17 significant digits plus sign, point and exponent,
  // so 64 bytes are enough and ec is not consulted.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // to_chars writes no terminating zero, so the exponent is copied into a string before atoi reads
  // it. atoi accepts the leading plus sign, as in "+01".
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Returns a literal instead of out, which already holds a minus sign for negative zero.
  if (digits == "0") return "0";
  // The decimal point sits after `point` digits of `digits`.
  const long point = 1L + exponent;
  // The value is below one, so zeros go between the point and the first digit: 0.001 has digits
  // "1" and point -2, which gives "0." then "00" then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole number: zeros fill the places up to the point. 1500 has digits "15" and point 4, so
    // two zeros follow.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

Result<std::optional<std::string>> read_optional_text(std::string_view label, const JsonValue* value,
                                                      const FieldPath& path) {
  if (!field_is_set(value)) return std::nullopt;
  if (!value->is_text()) return refuse_field(label, path, "expected text");
  return value->as_text();
}

Result<std::string> read_required_text(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!value || !value->is_text()) return refuse_field(label, path, "expected text");
  return value->as_text();
}

Result<std::optional<std::uint32_t>> read_optional_count(std::string_view label, const JsonValue* value,
                                                         const FieldPath& path) {
  if (!field_is_set(value)) return std::nullopt;
  if (!value->is_number()) return refuse_field(label, path, "expected a number");
  const double n = value->number_as_double();
  // NaN fails the first comparison because it is unequal to itself, and infinities fail the range
  // test. The range must be settled before the cast below, as converting an out-of-range double to
  // an integer is undefined.
  if (n != std::trunc(n) || n < 0 || n > 4294967295.0)
    return refuse_field(label, path, plain_decimal(n) + " is not a count");
  return static_cast<std::uint32_t>(n);
}

Result<JsonObject> read_optional_mapping(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!field_is_set(value)) return JsonObject{};
  if (!value->is_object()) return refuse_field(label, path, "expected a mapping");
  return value->as_object();
}

Result<std::vector<std::string>> read_text_list(std::string_view label, const JsonValue* value,
                                                const FieldPath& path) {
  std::vector<std::string> out;
  if (!field_is_set(value)) return out;
  if (!value->is_list()) return refuse_field(label, path, "expected a list");
  const JsonList& items = value->as_list();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ZU_TRY(text, read_required_text(label, &items[i], path.item(i)));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::optional<Usd>> read_budget(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!field_is_set(value)) return std::nullopt;
  const JsonValue* max_usd = value->find("max_usd");
  if (!max_usd) return refuse_field(label, path.member("max_usd"), "a budget names max_usd");
  auto amount = usd_from_json(*max_usd);
  // The conversion's own error text becomes the problem part of the message, placed at the max_usd
  // path.
  if (!amount) return refuse_field(label, path.member("max_usd"), amount.error());
  return *amount;
}

Result<std::vector<Assertion>> read_assertions(std::string_view label, const JsonValue* value,
                                               const FieldPath& path) {
  std::vector<Assertion> out;
  if (!field_is_set(value)) return out;
  if (!value->is_list()) return refuse_field(label, path, "assertions are a list");
  const JsonList& items = value->as_list();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The item path needs a name of its own: member() is deleted for temporaries, and the message
    // path below refers back to this one.
    const FieldPath at = path.item(i);
    if (!items[i].is_object()) return refuse_field(label, at, "expected a mapping");
    Assertion a;
    // The check is copied as it stands, with no test of its type; the message, in contrast, is
    // required.
    if (const JsonValue* check = items[i].find("check")) a.check = *check;
    ZU_TRY(message, read_required_text(label, items[i].find("message"), at.member("message")));
    a.message = std::move(message);
    const JsonValue* on_fail = items[i].find("on_fail");
    // Only the text "skip" changes the outcome. An absent on_fail or any other value keeps Fail
    // and is not refused here.
    if (on_fail && on_fail->is_text() && on_fail->as_text() == "skip") a.on_fail = AssertionFailure::Skip;
    out.push_back(std::move(a));
  }
  return out;
}

Result<void> read_plain_value(std::string_view label, const JsonValue& value, const FieldPath& path) {
  // The path text is built up front, even when the value passes, because the marker check takes it
  // as an argument. That is why only the label is put in front of its message.
  auto checked = check_reserved_markers(value, path.text());
  if (!checked) return fail(ErrorClass::Document, std::string(label) + ": " + checked.error().message);
  return {};
}

}  // namespace zu::core

#pragma once
// Typed readers of single workflow members. Each takes the document's label, the member's value (null
// pointer when the key is absent) and its path, and refuses with "<label>: <path>: <problem>" as a
// document error; none changes the document, and results are the caller's own copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/project/field_path.hpp"

namespace zu::core {

enum class AssertionFailure : std::uint8_t { Fail, Skip };

// One entry of an `assert` list.
struct Assertion {
  JsonValue check;  // as written (an expression text or a boolean); null when absent
  std::string message;
  AssertionFailure on_fail = AssertionFailure::Fail;
  friend bool operator==(const Assertion&, const Assertion&) = default;
};

// "<label>: <path>: <problem>", class Document.
ErrorRecord field_error(std::string_view label, const FieldPath& path, std::string_view problem);

// Absent or null gives none; a text itself; anything else "expected text".
Result<std::optional<std::string>> read_optional_text(std::string_view label, const JsonValue* value,
                                                      const FieldPath& path);
// A text, else "expected text" (absent and null too).
Result<std::string> read_required_text(std::string_view label, const JsonValue* value, const FieldPath& path);
// A whole number from 0 to 4294967295 ("<n> is not a count" otherwise); a non-number "expected a number".
Result<std::optional<std::uint32_t>> read_optional_count(std::string_view label, const JsonValue* value,
                                                         const FieldPath& path);
// A copy of an object in member order; absent or null gives an empty map; else "expected a mapping".
Result<JsonObject> read_optional_mapping(std::string_view label, const JsonValue* value, const FieldPath& path);
// A list of texts ("<path>.<i>: expected text" for an item); absent or null gives an empty list; any
// other value "expected a list".
Result<std::vector<std::string>> read_text_list(std::string_view label, const JsonValue* value,
                                                const FieldPath& path);
// Absent or null gives none; otherwise the value's `max_usd` in micro-dollars, refused at
// <path>.max_usd with "a budget names max_usd" or the dollar conversion's message.
Result<std::optional<Usd>> read_budget(std::string_view label, const JsonValue* value, const FieldPath& path);
// An `assert` list; absent or null gives an empty list; any other value "assertions are a list".
Result<std::vector<Assertion>> read_assertions(std::string_view label, const JsonValue* value,
                                               const FieldPath& path);
// Refuses plain data shaped like one of the run's marker objects: "<label>: <marker message>".
Result<void> read_plain_value(std::string_view label, const JsonValue& value, const FieldPath& path);

// A float in plain decimal notation, no exponent and no fraction when whole: 2.5, -1, 4294967296.
std::string plain_decimal(double x);

}  // namespace zu::core

#pragma once
// Small operations over the input schema and input values that binding, flags and the wording of
// validation errors share: the schema's type test, defaults, the report of validation findings, how
// an input value and an input's flag are named, and the equality enum and uniqueItems use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// A member name or a list index.
using InputPathSegment = std::variant<std::string, std::size_t>;
using InputPath = std::vector<InputPathSegment>;

// One worded validation error; the message never holds the path.
struct ValidationFinding {
  InputPath path;
  std::string message;
};

// The schema is an object whose `type` is the name, or a list holding it.
bool schema_type_is(const JsonValue& schema, std::string_view type);

// Absent members filled from the schema's defaults, nested objects without required fields created,
// list elements filled through `items`. Appended members follow the value's own, in schema order.
JsonValue apply_input_defaults(const JsonValue& schema, JsonValue value);
// The same over a Value; defaults are converted with input_value_from_json.
Value apply_value_input_defaults(const JsonValue& schema, Value value);

// The findings of the values against the schema, sorted by path, the first 8 written
// "<path>: <message>" and joined with "; "; none when the values are valid.
std::optional<std::string> input_validation_text(const JsonValue& schema, const Value& values);
// inputs, inputs.style.color, inputs.images[2]
std::string format_input_path(const InputPath& path);
// "--" and the name with every "_" written "-".
std::string input_flag_name(std::string_view name);
// Equality for enum and uniqueItems: numbers as floats, objects in any order, and files, failed,
// collection, pending and step values never equal, not even to themselves.
bool input_values_equal(const Value& a, const Value& b);

// A JSON value as an input Value; unlike value_from_json a negative zero stays negative.
Value input_value_from_json(const JsonValue& value);

}  // namespace zu::core

#pragma once
// The program's own check of input values against an input schema: the schema's keywords walked in
// their order, each failure worded in a fixed phrase with values in a Python-like notation.

#include <string>
#include <vector>

#include "core/inputs/input_values.hpp"

namespace zu::core {

// Appends one finding per failure of the value (at `path`, which is extended while descending and
// restored before returning). Only seventeen keywords are known; an operand of the wrong kind, and
// every other member, checks nothing. A pattern that does not compile fails every text.
void validate_input_value(const JsonValue& schema, const Value& value, InputPath& path,
                          std::vector<ValidationFinding>& findings);

// None, True, 3, 1.5, 'text', [1, 2], {'a': None}, 'cat.png' (a file by its name), MISSING,
// Failed('why'), Collection([('k', 1)]), Pending, View. Never shortened.
std::string value_display(const Value& value);

}  // namespace zu::core

#pragma once
// The rules on which keys a step may combine, checked over the raw `steps` mapping before the schema
// so that a step declared in a wrong combination is told in these words.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/project/field_path.hpp"

namespace zu::core {

// Appends "<path of the step>: <message>" for each step that breaks a rule, at most one per step,
// depth first in document order; a group whose own steps have problems gets none of its own.
// Declarations that are not mappings are left to the schema. Never stops early.
void check_step_shapes(const JsonValue& steps, const FieldPath& path, std::vector<std::string>& problems);

}  // namespace zu::core

#pragma once
// The check of an agent's submitted answer against the node's submit schema, and the program's own
// words for a schema failure, keyword by keyword, which go back to the model so it can correct its
// answer. The schema is compiled as draft 2020-12 with formats and content asserted.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"

namespace zu::runtime {

// The submit schema compiled; the validator's description of the problem otherwise.
std::expected<core::JsonSchema, std::string> compile_submit_schema(const core::JsonValue& schema);

// None when the value is valid; else "<path or 'the answer'>: <wording>" of the first failure in
// location order, cut to 500 characters.
std::optional<std::string> validate_submission(const core::JsonSchema& compiled, const core::JsonValue& schema,
                                               const core::JsonValue& value);

// "the property "a" is not allowed", or "the properties "a", "b" are not allowed".
std::string disallowed_properties_message(std::vector<std::string> names);
// The names in byte order, each as a JSON string, joined with ", ".
std::string quoted_name_list(std::vector<std::string> names);

}  // namespace zu::runtime

#pragma once
// A workflow's input declarations compiled into one JSON Schema (draft 2020-12) of the object that
// holds all input values of a run. Members of `x-zu-file` mark the values that are file paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// Turns a `$ref` text into the declaration it names.
class InputRefResolver {
 public:
  virtual ~InputRefResolver() = default;
  virtual Result<JsonValue> resolve(std::string_view reference) = 0;
};

// The state of one compile: the chain of references being resolved, outermost first.
struct InputSchemaContext {
  std::vector<std::string> ref_stack;
  InputRefResolver* resolver = nullptr;  // none when the caller has no home folder for references
};

// The input schema of `inputs` (the workflow's `inputs` mapping; an empty object when it declares none).
// Errors are "<path>: <problem>" of class Input; a resolver's errors pass through unchanged.
Result<JsonValue> build_input_schema(const JsonValue& inputs, InputRefResolver* resolver);
// The schema of one declaration at `path` (inputs.style.color, inputs.tags{}, inputs.list[]).
Result<JsonValue> compile_input_schema(InputSchemaContext& context, const JsonValue& declaration,
                                       std::string_view path);

// Whether a run must give the input: no `default`, no truthy `optional`; a nested object when one of
// its fields is required; anything that is not a mapping.
bool is_required_input(const JsonValue& declaration);

// Refuses a declared default that holds a reserved marker object, at "<path>.default" (and the same
// below `items`, "<path>[]", and `values`, "<path>{}", and the fields of a nested object).
Result<void> check_input_defaults(const JsonValue& declaration, std::string_view path);

// The schema keyword of a declaration key (min_length gives minLength), or none.
std::optional<std::string_view> keyword_schema_name(std::string_view key);
// The keys of a typed field, in member order, that are neither keywords nor type, kind, glob, items,
// values or optional.
std::vector<std::string> collect_unknown_keywords(const JsonValue& field);
// A copy of the declaration's `kind`, whatever it holds, or the text "file".
JsonValue file_kind_member(const JsonValue& declaration);

}  // namespace zu::core

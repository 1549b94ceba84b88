// Fuzzes schema compilation and validation: the input is a schema, a NUL byte, and an instance.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zu::core;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\0');
  std::string_view schema_text = input.substr(0, split);
  std::string_view value_text =
      split == std::string_view::npos ? std::string_view("null") : input.substr(split + 1);
  auto schema_json = parse_json(schema_text);
  if (!schema_json) return 0;
  SchemaOptions options;
  options.pattern_match_limit = 20'000;
  options.max_depth = 200;
  options.assert_formats = (size & 1) != 0;
  options.assert_content = (size & 2) != 0;
  auto schema = JsonSchema::compile(*schema_json, options);
  if (!schema) return 0;
  auto value = parse_json(value_text);
  const JsonValue instance = value ? std::move(*value) : *schema_json;
  auto errors = schema->validate(instance);
  // The quick yes-or-no road and the full one must agree.
  if (errors.empty() != schema->is_valid(instance)) std::abort();
  for (const auto& e : errors)
    if (e.message.empty()) std::abort();
  return 0;
}

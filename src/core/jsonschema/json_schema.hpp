#pragma once
// A JSON Schema (draft 2020-12) compiled once into a validator that lists every failure of a value.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json.hpp"
#include "core/jsonschema/schema_error.hpp"

namespace zu::core {

// Documents a schema may reference by URI besides itself (remote references, meta-schemas). The
// caller fills it; the validator never reaches the network.
class SchemaRegistry {
 public:
  // Registers a document under an absolute URI (a trailing empty fragment is dropped).
  void add(std::string_view uri, JsonValue document);
  // The document under that URI, or null.
  std::shared_ptr<const JsonValue> find(std::string_view uri) const;
  bool empty() const { return documents_.empty(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const JsonValue>> documents_;
};

struct SchemaOptions {
  bool assert_formats = false;  // `format` fails values (otherwise only an annotation)
  bool assert_content = false;  // `contentEncoding`, `contentMediaType`, `contentSchema` likewise
  std::uint32_t pattern_match_limit = 1'000'000;
  std::uint32_t max_depth = 512;  // nesting of schemas while compiling, of subschema frames while validating
};

class JsonSchema {
 public:
  // Refuses a schema that is not a valid 2020-12 schema, a reference that does not resolve through
  // the schema itself or the registry, and a reference cycle that consumes nothing of the value
  // (codes "schema_invalid", "schema_unresolved", "schema_cycle", "schema_too_deep").
  static std::expected<JsonSchema, JsonError> compile(const JsonValue& schema,
                                                      const SchemaOptions& options = {},
                                                      const SchemaRegistry* registry = nullptr);

  // Every failure, in a stable order (the schema's keyword order within a subschema, the value's
  // member and item order within a keyword); empty when the value is valid.
  std::vector<SchemaError> validate(const JsonValue& value) const;
  bool is_valid(const JsonValue& value) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Equality of JSON values as JSON Schema means it: numbers by value (1 equals 1.0).
bool json_schema_equal(const JsonValue& a, const JsonValue& b);

}  // namespace zu::core

/*
 * Checks a structured answer in steps that each stop at the first failure: find the answer's
 * value, read the call's schema, compile it, validate, then word one error. The schema is read and
 * compiled anew for each answer, so nothing is shared between calls. Problems with the schema and
 * violations by the answer both come back as error text.
 */
#include "providers/checks/structured_output.hpp"

#include <algorithm>

#include "core/redact/collapse.hpp"
#include "providers/wire/request_files.hpp"

namespace zu::providers {

namespace {

// Joins the path with slashes: the name "items", index 2 and the name "id" give "items/2/id".
std::string location_text(const core::JsonPath& path) {
  if (path.empty()) return "the answer";
  std::string out;
  for (const core::PathSegment& segment : path) {
    if (!out.empty()) out += '/';
    out += segment.is_index ? std::to_string(segment.index) : segment.name;
  }
  return out;
}

}  // namespace

std::expected<core::JsonValue, std::string> read_structured_schema(const runtime::CallInput& call) {
  const core::JsonValue* schema = call.member("schema");
  // Asked before the object test, so that an object which is a file marker is not itself taken for
  // the schema.
  if (schema != nullptr && is_file_marker(*schema)) return read_structured_schema_file(call, *schema);
  if (schema != nullptr && schema->is_object()) return *schema;
  return std::unexpected("structured.generate needs schema");
}

std::expected<core::JsonValue, std::string> read_structured_schema_file(const runtime::CallInput& call,
                                                                        const core::JsonValue& member) {
  auto file = request_file_bytes(call, &member, "schema");
  if (!file) return std::unexpected(std::move(file).error());
  auto bytes = read_request_file(**file, "schema");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return std::unexpected("a structured call's schema is not a JSON file");
  if (!parsed->is_object()) return std::unexpected("a structured call's schema is a JSON object");
  return std::move(*parsed);
}

std::expected<core::JsonSchema, std::string> check_structured_schema(const core::JsonValue& schema) {
  core::SchemaOptions options;
  options.assert_formats = false;
  auto compiled = core::JsonSchema::compile(schema, options);
  if (!compiled) return std::unexpected("a structured call's schema is not a JSON Schema (draft 2020-12)");
  return std::move(*compiled);
}

std::expected<void, std::string> read_structured_json(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                                      const core::Redactor& redactor) {
  const core::JsonValue* json = answer.data.find("json");
  if (json == nullptr) return std::unexpected("the answer holds no json value");
  auto schema = read_structured_schema(call);
  if (!schema) return std::unexpected(std::move(schema).error());
  auto validator = check_structured_schema(*schema);
  if (!validator) return std::unexpected(std::move(validator).error());
  std::vector<core::SchemaError> errors = validator->validate(*json);
  if (errors.empty()) return {};
  // The sort is stable: violations at the same location keep the validator's order, and the first
  // of them is reported.
  std::stable_sort(errors.begin(), errors.end(), [](const core::SchemaError& a, const core::SchemaError& b) {
    return core::json_path_less(a.instance_path, b.instance_path);
  });
  const core::SchemaError& first = errors.front();
  std::string message = location_text(first.instance_path) + ": " + first.message;
  // Redaction runs before the cut, since a cut through the middle of a secret could leave a piece
  // the redactor no longer matches.
  return std::unexpected(core::first_characters(core::redact_text(redactor, message), 500));
}

}  // namespace zu::providers

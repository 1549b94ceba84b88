#include "core/documents/document_validation.hpp"

#include <algorithm>

#include "core/yaml/loader.hpp"

namespace zu::core {

namespace {

constexpr std::size_t kWholeEnum = 200;

// Appends the messages one validation error stands for ("<location>: <message>"), skipping any
// already in the list. A failed anyOf, or a oneOf that nothing matched, is explained by the one
// alternative the value was evidently meant to match when there is one.
void render_validation_error(const SchemaError& error, std::vector<std::string>& messages) {
  if (error.kind == SchemaErrorKind::AnyOf || error.kind == SchemaErrorKind::OneOfNone) {
    const std::size_t depth = error.instance_location.size();
    std::vector<const std::vector<SchemaError>*> candidates, deep;
    for (const auto& alternative : error.alternatives) {
      // An alternative of another type altogether is not what the value was meant to be.
      bool other_type = std::any_of(alternative.begin(), alternative.end(), [&](const SchemaError& e) {
        return e.kind == SchemaErrorKind::Type && e.instance_location == error.instance_location;
      });
      if (other_type) continue;
      candidates.push_back(&alternative);
      bool all_deeper = !alternative.empty() &&
                        std::all_of(alternative.begin(), alternative.end(),
                                    [&](const SchemaError& e) { return e.instance_location.size() > depth; });
      if (all_deeper) deep.push_back(&alternative);
    }
    const std::vector<SchemaError>* chosen = nullptr;
    if (deep.size() == 1)
      chosen = deep.front();
    else if (candidates.size() == 1 && !candidates.front()->empty())
      chosen = candidates.front();
    if (chosen) {
      for (const auto& e : *chosen) render_validation_error(e, messages);
      return;
    }
  }
  std::string message = dotted_location(error.instance_path) + ": ";
  // A short list of allowed values reads better whole than cut where the validator cuts long ones.
  std::string allowed;
  if (error.kind == SchemaErrorKind::Enum && (allowed = canonical_json(error.keyword_value)).size() <= kWholeEnum)
    message += "must be one of " + allowed;
  else
    message += error.message;
  if (std::find(messages.begin(), messages.end(), message) == messages.end())
    messages.push_back(std::move(message));
}

Result<void> validate_compiled(const CompiledSchema& schema, const JsonValue& value, std::string_view name) {
  if (!schema) return fail(ErrorClass::Schema, schema.error());
  auto errors = schema->validate(value);
  if (errors.empty()) return {};
  std::vector<std::string> messages;
  for (const auto& e : errors) render_validation_error(e, messages);
  std::string text(name);
  text += ": ";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) text += "; ";
    text += messages[i];
  }
  return fail(ErrorClass::Document, std::move(text));
}

}  // namespace

std::string dotted_location(const JsonPath& path) {
  std::string out;
  for (const auto& s : path) {
    if (!s.is_index && s.name.empty()) continue;
    if (!out.empty()) out.push_back('.');
    if (s.is_index)
      out += std::to_string(s.index);
    else
      out += s.name;
  }
  return out.empty() ? "(document)" : out;
}

Result<void> validate_with_cell(SchemaCell& cell, const JsonValue& value, std::string_view name) {
  return validate_compiled(cell.get(), value, name);
}

Result<void> validate_document(DocumentKind kind, const JsonValue& value, std::string_view name) {
  return validate_compiled(compile_embedded_schema(kind), value, name);
}

Result<JsonValue> read_checked_document(const std::filesystem::path& path, std::string_view name,
                                        DocumentKind kind) {
  ZU_TRY(value, read_yaml_file(path, name));
  if (auto header = check_document_header(kind, value, name); !header) return std::unexpected(header.error());
  if (auto valid = validate_document(kind, value, name); !valid) return std::unexpected(valid.error());
  return value;
}

}  // namespace zu::core

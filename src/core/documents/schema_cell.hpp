#pragma once
// The process-wide compiled schema of each document kind: empty until first use, then for the rest
// of the process either the validator or the text of why the embedded schema did not compile.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/documents/document_kind.hpp"
#include "core/jsonschema/json_schema.hpp"

namespace zu::core {

using CompiledSchema = std::expected<JsonSchema, std::string>;

class SchemaCell {
 public:
  // `text` gives the schema text on the one first use.
  SchemaCell(std::string_view kind_name, std::function<std::string_view()> text);
  SchemaCell(const SchemaCell&) = delete;
  SchemaCell& operator=(const SchemaCell&) = delete;

  // Fills the cell on first use (callers that arrive meanwhile wait) and returns what it holds:
  // the validator, or "the embedded <kind> schema is not JSON: ..." / "... does not compile: ...".
  const CompiledSchema& get();

 private:
  std::string kind_name_;
  std::function<std::string_view()> text_;
  std::once_flag once_;
  std::optional<CompiledSchema> value_;
};

// The schema text the program carries for a kind.
std::string_view embedded_schema_text(SchemaKind kind);
// The kind's process-wide cell, filled on first use.
const CompiledSchema& compile_embedded_schema(SchemaKind kind);

}  // namespace zu::core

#pragma once
// A document's value checked against the schema of its kind, with the validator's findings put into
// one message for users; and one of the program's documents read from a YAML file with its header and
// schema checks.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/documents/document_kind.hpp"
#include "core/documents/schema_cell.hpp"
#include "core/error/error_record.hpp"
#include "core/jsonschema/schema_error.hpp"

namespace zu::core {

// A value location as users read it: "steps.0.uses"; "(document)" for the root.
std::string dotted_location(const JsonPath& path);

// Validates against a cell: the cell's failure text (class Schema), or "<name>: <m1>; <m2>" (class
// Document) when the value breaks the schema.
Result<void> validate_with_cell(SchemaCell& cell, const JsonValue& value, std::string_view name);
// The same against the kind's embedded schema, compiled once per process.
Result<void> validate_document(DocumentKind kind, const JsonValue& value, std::string_view name);

// Reads the file, then checks its header, then validates it against its kind's schema, stopping at
// the first error (I/O and YAML errors as the loader gives them).
Result<JsonValue> read_checked_document(const std::filesystem::path& path, std::string_view name,
                                        DocumentKind kind);

}  // namespace zu::core

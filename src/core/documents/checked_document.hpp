#pragma once
// Reading one of the program's documents from a YAML file with its header and schema checks.

#include <filesystem>
#include <string_view>

#include "core/documents/document_kind.hpp"

namespace zu::core {

// Reads the file, then checks its header, then validates it against its kind's schema, stopping at
// the first error (I/O and YAML errors as the loader gives them).
Result<JsonValue> read_checked_document(const std::filesystem::path& path, std::string_view name,
                                        DocumentKind kind);

}  // namespace zu::core

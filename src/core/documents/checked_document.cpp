/*
 * Loads a YAML file and hands back its value only after both checks pass. The header goes first,
 * so a wrong `zu` line gives one plain message instead of schema findings.
 */
#include "core/documents/checked_document.hpp"

#include "core/documents/document_validation.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {

Result<JsonValue> read_checked_document(const std::filesystem::path& path, std::string_view name,
                                        DocumentKind kind) {
  ZU_TRY(value, read_yaml_file(path, name));
  if (auto header = check_document_header(kind, value, name); !header) return std::unexpected(header.error());
  if (auto valid = validate_document(kind, value, name); !valid) return std::unexpected(valid.error());
  return value;
}

}  // namespace zu::core

#pragma once
// The kinds of the program's own documents, the `zu` header the first four carry, and the header check.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::core {

enum class DocumentKind : std::uint8_t { Workflow, Project, Routes, Lock, Takes, Graph, NodeProtocol, RunEvents };
// The embedded schemas are indexed by the same eight kinds.
using SchemaKind = DocumentKind;

inline constexpr std::array<DocumentKind, 8> kDocumentKinds = {
    DocumentKind::Workflow, DocumentKind::Project, DocumentKind::Routes,       DocumentKind::Lock,
    DocumentKind::Takes,    DocumentKind::Graph,   DocumentKind::NodeProtocol, DocumentKind::RunEvents};

// "Workflow", "Project", ...: the kind's display text.
std::string_view document_kind_name(DocumentKind kind);
// The `$id` of the kind's carried schema, "urn:zezuv-ud:schema:zu-workflow-v1" and so on.
std::string_view document_schema_id(DocumentKind kind);

struct DocumentHeader {
  std::string_view value;  // the text under `zu`, "workflow/v1"
  std::string_view noun;   // "workflow"
};

// Passes when the kind has no header or the value is an object whose `zu` is the header text; else
// "<name>: a <noun> file starts with zu: <header>", class Document.
Result<void> check_document_header(DocumentKind kind, const JsonValue& value, std::string_view name);

}  // namespace zu::core

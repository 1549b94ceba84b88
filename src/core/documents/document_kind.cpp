/*
 * Maps each document kind to its display name, its schema id and, for four of them, the `zu`
 * header that marks its files. `check_document_header` takes the expected text and the noun for
 * its message from the same `document_header` row, so the two cannot drift apart. A new kind needs
 * a case in both public switches, and one in `document_header` if its files carry a header.
 */
#include "core/documents/document_kind.hpp"

#include <fmt/format.h>

namespace zu::core {

std::string_view document_kind_name(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Workflow: return "Workflow";
    case DocumentKind::Project: return "Project";
    case DocumentKind::Routes: return "Routes";
    case DocumentKind::Lock: return "Lock";
    case DocumentKind::Takes: return "Takes";
    case DocumentKind::Graph: return "Graph";
    case DocumentKind::NodeProtocol: return "NodeProtocol";
    case DocumentKind::RunEvents: return "RunEvents";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Workflow";
}

std::string_view document_schema_id(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Workflow: return "urn:zezuv-ud:schema:zu-workflow-v1";
    case DocumentKind::Project: return "urn:zezuv-ud:schema:zu-project-v1";
    case DocumentKind::Routes: return "urn:zezuv-ud:schema:zu-routes-v1";
    case DocumentKind::Lock: return "urn:zezuv-ud:schema:zu-lock-v1";
    case DocumentKind::Takes: return "urn:zezuv-ud:schema:zu-takes-v1";
    case DocumentKind::Graph: return "urn:zezuv-ud:schema:zu-graph-v1";
    case DocumentKind::NodeProtocol: return "urn:zezuv-ud:schema:zu-node-protocol-v1";
    case DocumentKind::RunEvents: return "urn:zezuv-ud:schema:zu-run-events-v1";
  }
  return {};
}

namespace {

// The header of Workflow, Project, Routes and Lock documents; none for the other kinds.
std::optional<DocumentHeader> document_header(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Workflow: return DocumentHeader{"workflow/v1", "workflow"};
    case DocumentKind::Project: return DocumentHeader{"project/v1", "project"};
    case DocumentKind::Routes: return DocumentHeader{"routes/v1", "routes"};
    case DocumentKind::Lock: return DocumentHeader{"lock/v1", "lock"};
    // A kind that falls here has no header, and the check then passes whatever the value holds.
    default: return std::nullopt;
  }
}

}  // namespace

Result<void> check_document_header(DocumentKind kind, const JsonValue& value, std::string_view name) {
  auto header = document_header(kind);
  if (!header) return {};
  const JsonValue* zu = value.find("zu");
  // The match is exact: for a Workflow, "workflow/v2" is refused just like a missing `zu`. The
  // member is looked up by name, so its position in the file is not tested.
  if (zu && zu->is_text() && zu->as_text() == header->value) return {};
  return fail(ErrorClass::Document,
              fmt::format("{}: a {} file starts with zu: {}", name, header->noun, header->value));
}

}  // namespace zu::core

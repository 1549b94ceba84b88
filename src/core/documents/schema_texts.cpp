// The schema texts the program carries, one per document kind. Each document format's reader owns
// the members its schema lists; a kind whose reader has not settled them yet carries the frame
// every document of it shares (a JSON object).

#include <string_view>

#include "core/documents/schema_cell.hpp"

namespace zu::core {

// Embedded by the build from the .schema.json files under schemas/.
namespace schemas {
extern const std::string_view kWorkflowSchema;
extern const std::string_view kProjectSchema;
extern const std::string_view kRoutesSchema;
extern const std::string_view kLockSchema;
extern const std::string_view kTakesSchema;
extern const std::string_view kGraphSchema;
extern const std::string_view kNodeProtocolSchema;
extern const std::string_view kRunEventsSchema;
}  // namespace schemas

std::string_view embedded_schema_text(SchemaKind kind) {
  switch (kind) {
    case SchemaKind::Workflow: return schemas::kWorkflowSchema;
    case SchemaKind::Project: return schemas::kProjectSchema;
    case SchemaKind::Routes: return schemas::kRoutesSchema;
    case SchemaKind::Lock: return schemas::kLockSchema;
    case SchemaKind::Takes: return schemas::kTakesSchema;
    case SchemaKind::Graph: return schemas::kGraphSchema;
    case SchemaKind::NodeProtocol: return schemas::kNodeProtocolSchema;
    case SchemaKind::RunEvents: return schemas::kRunEventsSchema;
  }
  return schemas::kWorkflowSchema;
}

}  // namespace zu::core

// The schema texts the program carries, one per document kind. Each document format's reader owns
// the members its schema lists; a kind whose reader has not settled them yet carries the frame
// every document of it shares (a JSON object).

#include <string_view>

#include "core/documents/schema_cell.hpp"

namespace zu::core {
namespace {

constexpr std::string_view kWorkflowSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-workflow-v1",
  "type": "object"
})json";

constexpr std::string_view kProjectSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-project-v1",
  "type": "object"
})json";

constexpr std::string_view kRoutesSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-routes-v1",
  "type": "object"
})json";

constexpr std::string_view kLockSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-lock-v1",
  "type": "object"
})json";

constexpr std::string_view kTakesSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-takes-v1",
  "type": "object"
})json";

constexpr std::string_view kGraphSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-graph-v1",
  "type": "object"
})json";

constexpr std::string_view kNodeProtocolSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-node-protocol-v1",
  "type": "object"
})json";

}  // namespace

std::string_view embedded_schema_text(SchemaKind kind) {
  switch (kind) {
    case SchemaKind::Workflow: return kWorkflowSchema;
    case SchemaKind::Project: return kProjectSchema;
    case SchemaKind::Routes: return kRoutesSchema;
    case SchemaKind::Lock: return kLockSchema;
    case SchemaKind::Takes: return kTakesSchema;
    case SchemaKind::Graph: return kGraphSchema;
    case SchemaKind::NodeProtocol: return kNodeProtocolSchema;
  }
  return kWorkflowSchema;
}

}  // namespace zu::core

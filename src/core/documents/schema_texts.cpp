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
  "title": "ZU project file, ve.veve (zu: project/v1)",
  "type": "object",
  "additionalProperties": false,
  "required": ["zu"],
  "properties": {
    "zu": {"const": "project/v1"},
    "runs": {
      "description": "The folder of run folders, relative to the project root.",
      "type": "string", "minLength": 1, "default": "runs"
    },
    "cache": {
      "description": "The content store's folder, relative to the project root.",
      "type": "string", "minLength": 1, "default": ".zu/cache"
    },
    "budget": {
      "description": "The default ceiling of a live run in US dollars.",
      "type": ["object", "null"],
      "properties": {"max_usd": {"type": "number", "minimum": 0}},
      "required": ["max_usd"],
      "additionalProperties": false
    },
    "routes": {
      "description": "The default route of each capability, used where a step names none; the mapping form also limits how many calls of the route run at once.",
      "type": "object",
      "propertyNames": {"pattern": "^[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*$"},
      "additionalProperties": {"$ref": "#/$defs/route_default"}
    },
    "route_tables": {
      "description": "Route table files (zu: routes/v1), loaded in this order after the built-in table (left out when any --routes file is given) and before each --routes file; a later table's entry for the same capability and route replaces an earlier one, contract included, and two entries for the same capability and route within one table are refused.",
      "type": "array", "items": {"type": "string", "minLength": 1}, "uniqueItems": true
    },
    "view_origins": {
      "description": "The origins a view may load from; recorded in the plan and otherwise ignored.",
      "type": "array", "items": {"type": "string"}
    },
    "sources": {
      "description": "Python packages whose modules count in the identity of node types without a version and in what vo.rude guards.",
      "type": "array", "items": {"type": "string", "pattern": "^[A-Za-z_][A-Za-z0-9_]*$"}
    },
    "nodes": {
      "description": "The folder inside the project that holds its node modules, the folder zezuv-ud lock pins.",
      "type": "string",
      "pattern": "^[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*$",
      "not": {"pattern": "(?:^|/)\\.\\.(?:/|$)"},
      "default": "nodes"
    },
    "workflows": {
      "description": "The folders searched for a workflow named by its id, after the project root's own *.yaml and *.yml files: each folder and every folder below it, in the listed order, relative to the project root or absolute. A folder outside the project is allowed; the project root and the folders above it are refused. Setting it replaces the default; a folder that does not exist adds nothing.",
      "type": "array", "items": {"type": "string", "minLength": 1}, "uniqueItems": true,
      "default": ["workflows"]
    }
  },
  "$defs": {
    "route_default": {
      "description": "A route, <model>@<provider>, or a mapping with the route and the most calls of it that run at once.",
      "type": ["string", "object"],
      "pattern": "^.+@[a-z0-9._-]+$",
      "properties": {
        "route": {"type": "string", "pattern": "^.+@[a-z0-9._-]+$"},
        "concurrency": {"type": ["integer", "null"], "minimum": 1, "maximum": 1024}
      },
      "required": ["route"],
      "additionalProperties": false
    }
  }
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

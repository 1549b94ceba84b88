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
  "title": "ZU route table",
  "description": "Which <model>@<provider> serves each capability, its price per call, features, pacing and contract. Tables combine in order: a later table's entry for the same capability and route replaces an earlier one.",
  "type": "object",
  "required": ["zu", "routes"],
  "additionalProperties": false,
  "properties": {
    "zu": {"const": "routes/v1"},
    "routes": {"type": "array", "items": {"$ref": "#/$defs/route"}}
  },
  "$defs": {
    "route": {
      "type": "object",
      "required": ["capability", "route", "price"],
      "additionalProperties": false,
      "properties": {
        "capability": {
          "description": "A dotted lower-case capability name such as image.generate.",
          "type": "string",
          "pattern": "^[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*$"
        },
        "route": {
          "description": "<model>@<provider>, split at the last @; a table declares a route at most once per capability.",
          "type": "string",
          "pattern": "^.+@[a-z0-9._-]+$"
        },
        "price": {"$ref": "#/$defs/price"},
        "features": {
          "description": "What the route supports.",
          "type": "array",
          "items": {"type": "string", "minLength": 1},
          "uniqueItems": true
        },
        "max_input_pictures": {"description": "The most input pictures one call takes.", "type": "integer", "minimum": 1},
        "concurrency": {"description": "The most calls of this route at once.", "type": "integer", "minimum": 1},
        "requests_per_minute": {"type": "integer", "minimum": 1},
        "contract": {
          "description": "Settings that change what the route returns; part of the route's digest.",
          "type": "object"
        }
      }
    },
    "amount": {"description": "US dollars, at most 6 decimal places.", "type": "number", "minimum": 0},
    "price": {
      "description": "US dollars per unit: one call, one second, or a thousand characters.",
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "usd": {"$ref": "#/$defs/amount", "description": "Shorthand for low_usd and high_usd both set to it."},
        "low_usd": {"$ref": "#/$defs/amount"},
        "high_usd": {"$ref": "#/$defs/amount"},
        "unit": {"enum": ["call", "second", "1k_chars"], "default": "call"},
        "max_units": {
          "description": "The most units one call can carry: its worst case.",
          "type": "number",
          "exclusiveMinimum": 0
        },
        "by": {"description": "The request setting whose text picks a tier.", "type": "string", "minLength": 1},
        "tiers": {
          "type": "object",
          "minProperties": 1,
          "additionalProperties": {"$ref": "#/$defs/tier"}
        }
      },
      "dependentRequired": {"by": ["tiers"], "tiers": ["by"]},
      "dependentSchemas": {
        "usd": {
          "description": "usd stands alone, without low_usd or high_usd.",
          "properties": {"low_usd": false, "high_usd": false}
        }
      },
      "if": {"required": ["unit"], "properties": {"unit": {"enum": ["second", "1k_chars"]}}},
      "then": {"required": ["max_units"]}
    },
    "tier": {
      "type": "object",
      "required": ["low_usd", "high_usd"],
      "additionalProperties": false,
      "properties": {"low_usd": {"$ref": "#/$defs/amount"}, "high_usd": {"$ref": "#/$defs/amount"}}
    }
  }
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

// The schema the program carries for its run document; its `$defs` also serve the checks of display
// scopes, interface bindings and pending repeats.

#include <string_view>

#include "viewer/document/run_document.hpp"

namespace zu::viewer {

namespace {

constexpr std::string_view kViewerRunSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-viewer-run-v1",
  "title": "ZU viewer run read model (zu-viewer-run-v1)",
  "type": "object",
  "additionalProperties": false,
  "required": ["kind", "workflow", "run_name", "state", "stand_in", "charged_usd", "estimate", "inputs", "outputs",
               "nodes", "artifacts", "warnings"],
  "properties": {
    "kind": {"const": "zu-viewer-run-v1"},
    "workflow": {"type": "object", "required": ["id"], "properties": {"id": {"type": "string"}}},
    "run_name": {"type": "string"},
    "state": {"enum": ["planned", "unfinished", "succeeded", "failed", "cancelled"]},
    "stand_in": {"type": "boolean"},
    "charged_usd": {"anyOf": [{"$ref": "#/$defs/usd"}, {"type": "null"}]},
    "elapsed_ms": {"$ref": "#/$defs/count"},
    "recorded_at": {"$ref": "#/$defs/time"},
    "estimate": true,
    "inputs": {"type": "object"},
    "outputs": {"type": "object"},
    "nodes": {"type": "array", "items": {"$ref": "#/$defs/node"}},
    "scopes": {"type": "array", "items": {"$ref": "#/$defs/scope"}},
    "pending": {"type": "array", "items": {"$ref": "#/$defs/pending_repeat"}},
    "artifacts": {"type": "array", "items": {"$ref": "#/$defs/artifact"}},
    "warnings": {"type": "array", "items": {"type": "string"}}
  },
  "$defs": {
    "count": {"type": "integer", "minimum": 0},
    "usd": {"type": "number", "minimum": 0},
    "time": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$"},
    "text_or_null": {"type": ["string", "null"]},
    "texts": {"type": "array", "items": {"type": "string"}},
    "distinct_texts": {"type": "array", "uniqueItems": true, "items": {"type": "string"}},
    "port_name": {"type": "string", "pattern": "^[a-z][a-z0-9_]*$"},
    "take": {"type": "array", "items": {"type": "integer", "minimum": 1}},
    "interface_binding": {
      "type": "object",
      "additionalProperties": false,
      "required": ["source", "source_port", "source_kind", "target_port"],
      "properties": {
        "source": {"type": "string", "minLength": 1},
        "source_port": {"type": "string"},
        "source_kind": {"enum": ["output", "fact", "scope_input", "scope_output"]},
        "target_port": {"$ref": "#/$defs/port_name"}
      },
      "if": {"properties": {"source_kind": {"enum": ["output", "scope_input", "scope_output"]}}},
      "then": {"properties": {"source_port": {"$ref": "#/$defs/port_name"}}}
    },
    "interface_bindings": {"type": "array", "uniqueItems": true, "items": {"$ref": "#/$defs/interface_binding"}},
    "scope": {
      "type": "object",
      "additionalProperties": false,
      "required": ["id", "parent", "kind", "path", "step", "take", "title", "source", "ports", "input_bindings",
                   "output_bindings", "nodes", "pending"],
      "properties": {
        "id": {"type": "string", "pattern": "^scope:.+#"},
        "parent": {"$ref": "#/$defs/text_or_null"},
        "kind": {"enum": ["group", "workflow"]},
        "path": {"type": "string", "minLength": 1},
        "step": {"type": "string", "minLength": 1},
        "take": {"$ref": "#/$defs/take"},
        "title": {"type": "string"},
        "source": {"$ref": "#/$defs/text_or_null"},
        "ports": {
          "type": "object",
          "additionalProperties": false,
          "required": ["inputs", "outputs"],
          "properties": {
            "inputs": {"type": "object", "propertyNames": {"$ref": "#/$defs/port_name"}},
            "outputs": {"type": "array", "uniqueItems": true, "items": {"$ref": "#/$defs/port_name"}}
          }
        },
        "input_bindings": {"$ref": "#/$defs/interface_bindings"},
        "output_bindings": {"$ref": "#/$defs/interface_bindings"},
        "nodes": {"$ref": "#/$defs/distinct_texts"},
        "pending": {"$ref": "#/$defs/distinct_texts"}
      }
    },
    "pending_repeat": {
      "type": "object",
      "additionalProperties": false,
      "required": ["path", "max", "phase", "high_usd"],
      "properties": {
        "path": {"type": "string"},
        "step": {"type": "string", "minLength": 1},
        "max": {"type": "integer", "minimum": 1},
        "phase": {"type": "integer", "minimum": 1},
        "high_usd": {"type": "number", "minimum": 0},
        "waiting_on": {"$ref": "#/$defs/distinct_texts"}
      }
    },
    "node": {
      "type": "object",
      "additionalProperties": false,
      "required": ["id", "path", "title", "uses", "state", "reads", "with", "outputs", "cache", "error",
                   "duration_ms"],
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "step": {"type": "string"},
        "take": {"allOf": [{"$ref": "#/$defs/take"}], "minItems": 1},
        "key": {"$ref": "#/$defs/text_or_null"},
        "title": {"type": "string"},
        "uses": {"$ref": "#/$defs/text_or_null"},
        "state": {"enum": ["pending", "running", "waiting", "succeeded", "failed", "skipped"]},
        "reads": {"$ref": "#/$defs/texts"},
        "ports": {"type": "object"},
        "bindings": {"type": "array"},
        "interface_bindings": {"$ref": "#/$defs/interface_bindings"},
        "needs": {"$ref": "#/$defs/texts"},
        "judges": true,
        "with": {"type": "object"},
        "outputs": {"type": "object"},
        "cache": {"$ref": "#/$defs/text_or_null"},
        "error": {"$ref": "#/$defs/text_or_null"},
        "duration_ms": {"anyOf": [{"$ref": "#/$defs/count"}, {"type": "null"}]},
        "started_at": {"$ref": "#/$defs/time"},
        "waiting_for": {"type": "string"},
        "waiting_since": {"$ref": "#/$defs/time"},
        "waited_ms": {"$ref": "#/$defs/count"},
        "interrupted": {"type": "boolean"}
      }
    },
    "artifact": {
      "type": "object",
      "additionalProperties": false,
      "required": ["digest", "kind", "name", "size", "available", "url"],
      "properties": {
        "digest": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
        "kind": {"type": "string"},
        "name": {"type": "string"},
        "size": {"$ref": "#/$defs/count"},
        "available": {"type": "boolean"},
        "url": {"$ref": "#/$defs/text_or_null"}
      }
    }
  }
})json";

}  // namespace

std::string_view viewer_run_schema_text() { return kViewerRunSchema; }

}  // namespace zu::viewer

// The schema the program carries for export manifests; every object admits further members.

#include <string_view>

#include "viewer/export/run_export.hpp"

namespace zu::viewer {

namespace {

constexpr std::string_view kRunExportSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-run-export-v1",
  "title": "Portable recorded run inspection export (zu-run-export-v1)",
  "type": "object",
  "required": ["kind", "producer", "source", "disclosure", "view", "layout", "artifacts"],
  "properties": {
    "kind": {"const": "zu-run-export-v1"},
    "producer": {"type": "object", "required": ["version"], "properties": {"version": {"type": "string"}}},
    "source": {
      "type": "object",
      "required": ["plan_sha256", "events_sha256", "event_count"],
      "properties": {
        "plan_sha256": {"$ref": "#/$defs/digest"},
        "events_sha256": {"$ref": "#/$defs/digest"},
        "event_count": {"type": "integer", "minimum": 1}
      }
    },
    "disclosure": {
      "type": "object",
      "required": ["values", "diagnostics", "artifacts"],
      "properties": {"values": {"type": "boolean"}, "diagnostics": {"type": "boolean"}, "artifacts": {"const": "media"}}
    },
    "view": {"$ref": "#/$defs/view"},
    "layout": {
      "type": "object",
      "required": ["kind", "file", "revision", "state", "cursor", "diagnostics", "cells", "order"],
      "properties": {
        "kind": {"const": "zu-layout-report-v1"},
        "file": {"type": "null"},
        "revision": {"type": "null"},
        "state": {"enum": ["applied", "none", "refused"]},
        "cursor": {"type": "null"},
        "diagnostics": {
          "type": "array",
          "items": {
            "type": "object",
            "required": ["code", "message"],
            "properties": {
              "code": {"enum": ["unknown_step", "not_drawn", "outside_document", "shared_cell", "backward_edge", "displaced",
                                "layout_invalid", "layout_location_unknown", "layout_location_refused"]},
              "message": {"type": "string"},
              "address": {"type": "string"}
            }
          }
        },
        "cells": {
          "type": "object",
          "additionalProperties": {
            "type": "object",
            "required": ["column", "row", "source"],
            "properties": {
              "column": {"type": "integer", "minimum": 0},
              "row": {"type": "integer", "minimum": 0},
              "source": {"enum": ["automatic", "authored"]}
            }
          }
        },
        "order": {"type": "array", "uniqueItems": true, "items": {"type": "string"}}
      }
    },
    "artifacts": {"type": "array", "items": {"$ref": "#/$defs/manifest_artifact"}}
  },
  "$defs": {
    "digest": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "port_name": {"type": "string", "pattern": "^[a-z][a-z0-9_]*$"},
    "texts": {"type": "array", "items": {"type": "string"}},
    "distinct_texts": {"type": "array", "uniqueItems": true, "items": {"type": "string"}},
    "manifest_artifact": {
      "type": "object",
      "required": ["digest", "media_type", "name", "size", "path", "omitted_reason"],
      "properties": {
        "digest": {"$ref": "#/$defs/digest"},
        "media_type": {"type": "string"},
        "name": {"type": "string"},
        "size": {"type": "integer", "minimum": 0},
        "path": {"anyOf": [{"type": "null"},
                            {"type": "string", "pattern": "^artifacts/[0-9a-f]{64}\\.(png|jpg|webp|gif|avif|mp4|webm|wav|mp3|ogg|flac|glb)$"}]},
        "omitted_reason": {"enum": ["policy_excluded", "unplaced_input", null]}
      },
      "oneOf": [
        {"properties": {"path": {"type": "string"}, "omitted_reason": {"type": "null"}}},
        {"properties": {"path": {"type": "null"}, "omitted_reason": {"type": "string"}}}
      ]
    },
    "view": {
      "type": "object",
      "required": ["kind", "workflow", "run_name", "state", "stand_in", "charged_usd", "estimate", "inputs", "outputs",
                   "nodes", "artifacts", "warnings"],
      "properties": {
        "kind": {"const": "zu-viewer-run-v1"},
        "workflow": {"type": "object", "required": ["id"],
                     "properties": {"id": {"type": "string"}, "title": {"type": "string"}, "description": {"type": "string"}}},
        "run_name": {"type": "string"},
        "state": {"enum": ["planned", "unfinished", "succeeded", "failed", "cancelled"]},
        "stand_in": {"type": "boolean"},
        "charged_usd": {"anyOf": [{"type": "number", "minimum": 0}, {"type": "null"}]},
        "estimate": {"type": ["object", "null"]},
        "inputs": {"type": "object"},
        "outputs": {"type": "object"},
        "nodes": {"type": "array", "items": {"$ref": "#/$defs/node"}},
        "artifacts": {"type": "array", "items": {"$ref": "#/$defs/artifact"}},
        "warnings": {"$ref": "#/$defs/texts"},
        "scopes": {"type": "array", "items": {"$ref": "#/$defs/scope"}},
        "pending": {"type": "array", "items": {"$ref": "#/$defs/pending_repeat"}}
      }
    },
    "node": {
      "type": "object",
      "required": ["id", "path", "title", "uses", "state", "reads", "with", "outputs", "cache", "error", "duration_ms"],
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "title": {"type": "string"},
        "uses": {"type": ["string", "null"]},
        "state": {"enum": ["pending", "running", "succeeded", "failed", "skipped"]},
        "reads": {"$ref": "#/$defs/texts"},
        "with": {"type": "object"},
        "outputs": {"type": "object"},
        "cache": {"enum": ["hit", "miss", null]},
        "error": {"type": ["string", "null"]},
        "duration_ms": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]},
        "step": {"type": "string"},
        "take": {"type": "array", "minItems": 1, "items": {"type": "integer", "minimum": 1}},
        "key": {"type": ["string", "null"]},
        "started_at": {"type": "string", "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$"},
        "ports": {"$ref": "#/$defs/ports"},
        "bindings": {"type": "array", "uniqueItems": true, "items": {"$ref": "#/$defs/binding"}},
        "needs": {"$ref": "#/$defs/texts"},
        "judges": {"type": ["string", "null"]},
        "interface_bindings": {"$ref": "#/$defs/interface_bindings"},
        "interrupted": {"type": "boolean"}
      }
    },
    "artifact": {
      "type": "object",
      "required": ["digest", "kind", "name", "size", "available", "url"],
      "properties": {
        "digest": {"$ref": "#/$defs/digest"},
        "kind": {"type": "string"},
        "name": {"type": "string"},
        "size": {"type": "integer", "minimum": 0},
        "available": {"type": "boolean"},
        "url": {"type": "null"}
      }
    },
    "port_map": {
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/port_name"},
      "additionalProperties": {
        "type": "string",
        "pattern": "^(?:image|audio|video|model|text|json|annotations|file)(?:/[a-z0-9.+-]+)?(?:\\[\\]|\\{\\})?\\??$"
      }
    },
    "ports": {
      "type": "object",
      "required": ["inputs", "outputs", "params"],
      "properties": {
        "inputs": {"$ref": "#/$defs/port_map"},
        "outputs": {"$ref": "#/$defs/port_map"},
        "params": {"type": "object", "propertyNames": {"$ref": "#/$defs/port_name"}, "additionalProperties": {"type": "object"}}
      }
    },
    "binding": {
      "type": "object",
      "required": ["source", "source_port", "target_port", "source_kind"],
      "properties": {
        "source": {"type": "string", "minLength": 1},
        "source_port": {"type": "string"},
        "target_port": {"$ref": "#/$defs/port_name"},
        "source_kind": {"enum": ["output", "fact"]}
      },
      "if": {"properties": {"source_kind": {"const": "output"}}},
      "then": {"properties": {"source_port": {"$ref": "#/$defs/port_name"}}}
    },
    "interface_binding": {
      "type": "object",
      "required": ["source", "source_port", "source_kind", "target_port"],
      "properties": {
        "source": {"type": "string", "minLength": 1},
        "source_port": {"type": "string"},
        "source_kind": {"enum": ["output", "fact", "scope_input", "scope_output"]},
        "target_port": {"$ref": "#/$defs/port_name"}
      },
      "if": {"properties": {"source_kind": {"const": "fact"}}},
      "else": {"properties": {"source_port": {"$ref": "#/$defs/port_name"}}}
    },
    "interface_bindings": {"type": "array", "uniqueItems": true, "items": {"$ref": "#/$defs/interface_binding"}},
    "scope": {
      "type": "object",
      "required": ["id", "parent", "kind", "path", "step", "take", "title", "source", "ports", "input_bindings",
                   "output_bindings", "nodes", "pending"],
      "properties": {
        "id": {"type": "string", "pattern": "^scope:.+#"},
        "parent": {"type": ["string", "null"]},
        "kind": {"enum": ["group", "workflow"]},
        "path": {"type": "string", "minLength": 1},
        "step": {"type": "string", "minLength": 1},
        "take": {"type": "array", "items": {"type": "integer", "minimum": 1}},
        "title": {"type": "string"},
        "source": {"type": "null"},
        "ports": {
          "type": "object",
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
      "required": ["path", "max", "phase", "high_usd"],
      "properties": {
        "path": {"type": "string"},
        "max": {"type": "integer", "minimum": 1},
        "phase": {"type": "integer", "minimum": 1},
        "high_usd": {"type": "number", "minimum": 0},
        "step": {"type": "string", "minLength": 1},
        "waiting_on": {"$ref": "#/$defs/distinct_texts"}
      }
    }
  }
})json";

}  // namespace

std::string_view run_export_schema_text() { return kRunExportSchema; }

}  // namespace zu::viewer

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
  "title": "ZU workflow file (zu: workflow/v1)",
  "description": "A workflow as authored. Values holding `${{ }}` stay strings here; the engine gives them meaning when it expands the workflow.",
  "type": "object",
  "additionalProperties": false,
  "required": ["zu", "id", "title", "steps"],
  "properties": {
    "zu": {"const": "workflow/v1"},
    "id": {"type": "string", "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$", "maxLength": 96},
    "title": {"type": "string", "minLength": 1, "maxLength": 256},
    "description": {"type": ["string", "null"]},
    "inputs": {
      "description": "What a run is given: input name to declaration.",
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/name"},
      "additionalProperties": {"$ref": "#/$defs/input"}
    },
    "tables": {
      "description": "Constant data, read in expressions as tables.<name>.",
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/name"}
    },
    "let": {
      "description": "Named expressions, read as let.<name>.",
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/name"}
    },
    "budget": {"$ref": "#/$defs/budget"},
    "assert": {"type": "array", "items": {"$ref": "#/$defs/assertion"}},
    "steps": {
      "type": "object",
      "minProperties": 1,
      "propertyNames": {"$ref": "#/$defs/name"},
      "additionalProperties": {"$ref": "#/$defs/step"}
    },
    "outputs": {
      "description": "What a run returns: expressions over steps and inputs.",
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/name"}
    },
    "view": {"description": "Recorded and otherwise ignored.", "type": ["string", "null"]}
  },
  "$defs": {
    "name": {"type": "string", "pattern": "^[a-z][a-z0-9_]*$", "maxLength": 64},
    "budget": {
      "description": "A ceiling in US dollars.",
      "type": ["object", "null"],
      "properties": {"max_usd": {"type": "number", "minimum": 0}},
      "required": ["max_usd"],
      "additionalProperties": false
    },
    "assertion": {
      "type": "object",
      "properties": {
        "check": {"description": "An expression, or a boolean.", "type": ["string", "boolean"]},
        "message": {"type": "string"},
        "on_fail": {"description": "fail (the default) or skip.", "enum": ["fail", "skip", null]}
      },
      "required": ["message"],
      "additionalProperties": false
    },
    "step": {
      "description": "A node step (uses:) or a group (steps:).",
      "type": "object",
      "properties": {
        "uses": {
          "description": "The node type: zu/<name>@<major> (built-in), ./<path>#<attr> (a project node) or ./<path>.yaml (another workflow).",
          "type": ["string", "null"]
        },
        "steps": {
          "description": "A group: further steps, run together.",
          "type": ["object", "null"],
          "propertyNames": {"$ref": "#/$defs/name"},
          "additionalProperties": {"$ref": "#/$defs/step"}
        },
        "with": {"description": "The node type's inputs and params.", "type": ["object", "null"]},
        "if": {"description": "A condition: an expression or a boolean.", "type": ["string", "boolean", "null"]},
        "needs": {
          "type": ["array", "null"],
          "items": {"type": "string"},
          "description": "Steps that must finish first."
        },
        "for_each": {
          "description": "Repeat over a list: an expression or a literal list.",
          "type": ["string", "array", "null"]
        },
        "as": {"description": "The name each repeated item takes (item by default).", "type": ["string", "null"]},
        "key": {"description": "An expression naming each repeated item in its path.", "type": ["string", "null"]},
        "max": {
          "description": "The most items a repeat may run: a number or an expression.",
          "type": ["number", "string", "null"]
        },
        "matrix": {
          "description": "Repeat over every combination of named axes, each an expression or a literal list.",
          "type": ["object", "null"],
          "additionalProperties": {"type": ["string", "array"]}
        },
        "judges": {"description": "The step this judge gives a verdict on.", "type": ["string", "null"]},
        "on_reject": {
          "description": "On a judge: what a rejection does: fail (the default), continue, skip, or {regenerate: {max, then, feedback}}.",
          "type": ["string", "object", "null"],
          "if": {"type": "string"},
          "then": {"enum": ["fail", "continue", "skip"]},
          "properties": {"regenerate": {"$ref": "#/$defs/regeneration"}},
          "required": ["regenerate"],
          "additionalProperties": false
        },
        "regenerate": {
          "description": "On a group: redo the whole group as further takes until until: holds.",
          "if": {"type": "null"},
          "else": {"$ref": "#/$defs/regeneration"}
        },
        "takes": {
          "description": "How many takes of the step to make.",
          "type": ["integer", "null"],
          "minimum": 1,
          "maximum": 24
        },
        "pick": {
          "description": "Which take downstream steps read: manual, first_accepted, or {best: {by, order}}.",
          "type": ["string", "object", "null"],
          "if": {"type": "string"},
          "then": {"enum": ["manual", "first_accepted"]},
          "properties": {"best": {"$ref": "#/$defs/keep_best"}},
          "required": ["best"],
          "additionalProperties": false
        },
        "assert": {"type": ["array", "null"], "items": {"$ref": "#/$defs/assertion"}},
        "at": {
          "description": "at: plan makes a free, local, deterministic step that runs while planning.",
          "enum": ["plan", null]
        },
        "budget": {"$ref": "#/$defs/budget"},
        "concurrency": {
          "description": "The most instances of the step that run at once.",
          "type": ["integer", "null"],
          "minimum": 1,
          "maximum": 1024
        },
        "route": {
          "description": "The <model>@<provider> serving the type's paid capability.",
          "type": ["string", "null"]
        },
        "requires": {
          "type": ["array", "null"],
          "items": {"type": "string"},
          "description": "Features the route must support."
        },
        "independent_of": {
          "description": "Steps that must not share an underlying model with this one: a step name or a list of them.",
          "type": ["string", "array", "null"],
          "items": {"type": "string"}
        },
        "view": {"description": "Recorded and otherwise ignored.", "type": ["boolean", "string", "null"]},
        "timeout": {"description": "The step's time limit in seconds.", "type": ["number", "null"]},
        "title": {"description": "For readers; never part of what the step makes.", "type": ["string", "null"]},
        "description": {"description": "For readers.", "type": ["string", "null"]}
      },
      "additionalProperties": false
    },
    "regeneration": {
      "description": "Redo as further takes.",
      "type": "object",
      "properties": {
        "max": {
          "description": "Takes in all, the first included: 1 to 12, or an expression known while planning.",
          "type": ["integer", "string"],
          "minimum": 1,
          "maximum": 12
        },
        "then": {
          "description": "What happens when every take was rejected: fail (the default), continue, skip, or {keep_best: {by, order}}.",
          "type": ["string", "object", "null"],
          "if": {"type": "string"},
          "then": {"enum": ["fail", "continue", "skip"]},
          "properties": {"keep_best": {"$ref": "#/$defs/keep_best"}},
          "required": ["keep_best"],
          "additionalProperties": false
        },
        "until": {
          "description": "On a group: an expression that decides after each take whether the group is good.",
          "type": ["string", "null"]
        },
        "feedback": {"type": ["boolean", "null"]}
      },
      "required": ["max"],
      "additionalProperties": false
    },
    "keep_best": {
      "description": "Compare the takes by an expression and keep the best.",
      "type": "object",
      "properties": {
        "by": {"description": "The expression the takes are compared by.", "type": "string"},
        "order": {
          "description": "Whether the lowest (the default) or the highest value is best.",
          "enum": ["lowest", "highest", null]
        }
      },
      "required": ["by"],
      "additionalProperties": false
    },
    "input": {
      "description": "An input declaration: a typed field {type: ...}, a reference {$ref: <file>#<pointer>} to another workflow's input, or a nested object whose every member is a field.",
      "type": "object",
      "if": {"required": ["$ref"]},
      "then": {"$ref": "#/$defs/input_reference"},
      "else": {
        "if": {"required": ["type"]},
        "then": {"$ref": "#/$defs/typed_input"},
        "else": {"$ref": "#/$defs/nested_input"}
      }
    },
    "input_reference": {
      "type": "object",
      "properties": {
        "$ref": {
          "description": "<file>#<pointer>: the file relative to the workflow's home folder, the pointer a path of member names.",
          "type": "string"
        },
        "optional": {"type": "boolean"},
        "default": true,
        "description": {"type": "string"}
      },
      "additionalProperties": false
    },
    "typed_input": {
      "type": "object",
      "properties": {"type": {"enum": ["string", "integer", "number", "boolean", "file", "files", "list", "map"]}},
      "allOf": [
        {"if": {"properties": {"type": {"const": "string"}}}, "then": {"$ref": "#/$defs/string_input"}},
        {"if": {"properties": {"type": {"const": "integer"}}}, "then": {"$ref": "#/$defs/integer_input"}},
        {"if": {"properties": {"type": {"const": "number"}}}, "then": {"$ref": "#/$defs/number_input"}},
        {"if": {"properties": {"type": {"const": "boolean"}}}, "then": {"$ref": "#/$defs/boolean_input"}},
        {"if": {"properties": {"type": {"const": "file"}}}, "then": {"$ref": "#/$defs/file_input"}},
        {"if": {"properties": {"type": {"const": "files"}}}, "then": {"$ref": "#/$defs/files_input"}},
        {"if": {"properties": {"type": {"const": "list"}}}, "then": {"$ref": "#/$defs/list_input"}},
        {"if": {"properties": {"type": {"const": "map"}}}, "then": {"$ref": "#/$defs/map_input"}}
      ]
    },
    "nested_input": {
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/name"},
      "additionalProperties": {"$ref": "#/$defs/input"}
    },
    "string_input": {
      "description": "A text.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "min_length": {"type": "integer", "minimum": 0},
        "max_length": {"type": "integer", "minimum": 0},
        "pattern": {"description": "A regular expression without look-around or back-references.", "type": "string"},
        "format": {"type": "string"}
      },
      "additionalProperties": false
    },
    "integer_input": {
      "description": "A whole number.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "minimum": {"type": "number"},
        "maximum": {"type": "number"},
        "exclusive_minimum": {"type": "number"},
        "exclusive_maximum": {"type": "number"},
        "multiple_of": {"type": "number", "exclusiveMinimum": 0}
      },
      "additionalProperties": false
    },
    "number_input": {
      "description": "A number.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "minimum": {"type": "number"},
        "maximum": {"type": "number"},
        "exclusive_minimum": {"type": "number"},
        "exclusive_maximum": {"type": "number"},
        "multiple_of": {"type": "number", "exclusiveMinimum": 0}
      },
      "additionalProperties": false
    },
    "boolean_input": {
      "description": "true or false.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"}
      },
      "additionalProperties": false
    },
    "file_input": {
      "description": "The path of one file, relative to where it is given.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "kind": {
          "description": "The file kind, or kind family, the input accepts (image, image/png, json, ...); file accepts any.",
          "type": "string"
        }
      },
      "additionalProperties": false
    },
    "files_input": {
      "description": "Paths of files; with glob, one pattern expanded when inputs are read.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "kind": {
          "description": "The file kind, or kind family, the input accepts (image, image/png, json, ...); file accepts any.",
          "type": "string"
        },
        "glob": {
          "description": "When true, the value is a glob pattern expanded when inputs are read.",
          "type": "boolean"
        },
        "min_items": {"type": "integer", "minimum": 0},
        "max_items": {"type": "integer", "minimum": 0},
        "unique_items": {"type": "boolean"}
      },
      "additionalProperties": false
    },
    "list_input": {
      "description": "A list whose items are declared by items.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "items": {"$ref": "#/$defs/input"},
        "min_items": {"type": "integer", "minimum": 0},
        "max_items": {"type": "integer", "minimum": 0},
        "unique_items": {"type": "boolean"}
      },
      "required": ["items"],
      "additionalProperties": false
    },
    "map_input": {
      "description": "A mapping of names to values declared by values.",
      "type": "object",
      "properties": {
        "type": true,
        "optional": {
          "description": "When true, the input may be left out; it is then null unless a default is given.",
          "type": "boolean"
        },
        "description": {"type": "string"},
        "default": true,
        "enum": {"type": "array"},
        "examples": {"type": "array"},
        "values": {"$ref": "#/$defs/input"}
      },
      "required": ["values"],
      "additionalProperties": false
    }
  }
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
  "title": "ZU lock file vo.rude (zu: lock/v1)",
  "description": "The source behind each versioned project node type, written by zezuv-ud lock.",
  "type": "object",
  "additionalProperties": false,
  "required": ["zu", "nodes"],
  "properties": {
    "zu": {"const": "lock/v1"},
    "nodes": {
      "description": "<path>#<attr>@<version> to the SHA-256 of the type's node source object.",
      "type": "object",
      "propertyNames": {"pattern": "^[^./#][^#]*#[A-Za-z_][A-Za-z0-9_]*@(?:0|[1-9][0-9]*)$"},
      "additionalProperties": {"type": "string", "pattern": "^[0-9a-f]{64}$"}
    }
  }
})json";

constexpr std::string_view kTakesSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-takes-v1",
  "title": "ZU takes file (<workflow id>.takes.yaml)",
  "description": "Per step path, the take the step uses; written by zezuv-ud reroll and zezuv-ud pick.",
  "type": "object",
  "propertyNames": {
    "description": "A step path: step names joined by \".\", a repeated step with its key in brackets and single quotes.",
    "pattern": "^[a-z][a-z0-9_]*(?:\\['(?:[^'\\\\]|\\\\.)*'\\])*(?:\\.[a-z][a-z0-9_]*(?:\\['(?:[^'\\\\]|\\\\.)*'\\])*)*$"
  },
  "additionalProperties": {
    "type": "object",
    "additionalProperties": false,
    "required": ["take"],
    "properties": {
      "take": {"description": "The take the step uses.", "type": "integer", "minimum": 1, "maximum": 1000},
      "result": {"description": "The file digest of the picked take's first output file.", "type": "string", "pattern": "^[0-9a-f]{64}$"}
    }
  }
})json";

constexpr std::string_view kGraphSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-graph-v1",
  "title": "ZU plan document",
  "description": "An expanded workflow: its step instances with their wiring, routes, state and price, the repeats a later phase expands, and the problems that refuse the plan.",
  "type": "object",
  "required": ["kind", "workflow", "instances", "pending", "estimate"],
  "properties": {
    "kind": {"const": "zu-graph-v1"},
    "plan": {"$ref": "#/$defs/digest"},
    "workflow": {
      "type": "object",
      "required": ["id", "title"],
      "properties": {
        "id": {"type": "string"},
        "title": {"type": "string"},
        "description": {"type": "string"},
        "file": {"type": "string"}
      }
    },
    "types": {"type": "object", "additionalProperties": {"$ref": "#/$defs/type_entry"}},
    "scopes": {"type": "array", "items": {"$ref": "#/$defs/scope"}},
    "instances": {"type": "array", "items": {"$ref": "#/$defs/instance"}},
    "pending": {"type": "array", "items": {"$ref": "#/$defs/pending_repeat"}},
    "estimate": {
      "type": "object",
      "required": ["low_usd", "high_usd", "ceiling_usd"],
      "properties": {
        "low_usd": {"$ref": "#/$defs/amount"},
        "high_usd": {"$ref": "#/$defs/amount"},
        "ceiling_usd": {"anyOf": [{"$ref": "#/$defs/amount"}, {"type": "null"}]}
      }
    },
    "problems": {
      "type": "array",
      "items": {
        "type": "object",
        "required": ["where", "message"],
        "additionalProperties": false,
        "properties": {"where": {"type": "string"}, "message": {"type": "string"}}
      }
    },
    "steps": {"type": "object", "additionalProperties": {"$ref": "#/$defs/declared_step"}},
    "inputs": {"type": "object"},
    "view_origins": {"type": "array", "items": {"type": "string"}},
    "takes_file": {"type": "string"},
    "stand_in": {"const": true}
  },
  "$defs": {
    "digest": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "amount": {"type": "number"},
    "ids": {"type": "array", "items": {"type": "string"}},
    "view": {"type": ["boolean", "string"]},
    "binding": {
      "type": "object",
      "required": ["source", "source_port", "target_port", "source_kind"],
      "additionalProperties": false,
      "properties": {
        "source": {"type": "string"},
        "source_port": {"type": "string"},
        "target_port": {"type": "string"},
        "source_kind": {"enum": ["output", "fact", "scope_input", "scope_output"]}
      }
    },
    "interface_binding": {"$ref": "#/$defs/binding"},
    "instance": {
      "type": "object",
      "required": ["id", "path", "step", "take", "uses", "type", "with", "routes", "state", "identity", "phase",
                   "key", "judges", "judged_by", "waiting_on", "needs", "reads", "bindings", "interface_bindings",
                   "price"],
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "step": {"type": "string"},
        "take": {"type": "array", "minItems": 1, "items": {"type": "integer", "minimum": 1}},
        "uses": {"type": "string"},
        "type": {"type": ["string", "null"]},
        "with": {"type": "object"},
        "routes": {
          "type": "object",
          "additionalProperties": {
            "type": "object",
            "required": ["route", "fingerprint"],
            "additionalProperties": false,
            "properties": {"route": {"type": "string"}, "fingerprint": {"$ref": "#/$defs/digest"}}
          }
        },
        "state": {"enum": ["planned", "maybe", "absent", "blocked", "failed", "done"]},
        "identity": {"anyOf": [{"$ref": "#/$defs/digest"}, {"type": "null"}]},
        "phase": {"type": "integer", "minimum": 1},
        "key": {"type": ["string", "null"]},
        "judges": {"type": ["string", "null"]},
        "judged_by": {"$ref": "#/$defs/ids"},
        "waiting_on": {"$ref": "#/$defs/ids"},
        "needs": {"$ref": "#/$defs/ids"},
        "reads": {"$ref": "#/$defs/ids"},
        "bindings": {"type": "array", "items": {"$ref": "#/$defs/binding"}},
        "interface_bindings": {"type": "array", "uniqueItems": true, "items": {"$ref": "#/$defs/interface_binding"}},
        "price": {
          "type": "object",
          "required": ["low_usd", "high_usd"],
          "properties": {"low_usd": {"$ref": "#/$defs/amount"}, "high_usd": {"$ref": "#/$defs/amount"}}
        },
        "view": {"$ref": "#/$defs/view"},
        "reason": {"type": "string"}
      }
    },
    "pending_repeat": {
      "type": "object",
      "required": ["path", "max", "phase", "high_usd"],
      "properties": {
        "path": {"type": "string"},
        "step": {"type": "string"},
        "max": {"type": "integer", "minimum": 1},
        "phase": {"type": "integer", "minimum": 1},
        "high_usd": {"$ref": "#/$defs/amount"},
        "waiting_on": {"$ref": "#/$defs/ids"}
      }
    },
    "scope": {
      "type": "object",
      "required": ["id", "parent", "kind", "path", "step", "take", "title", "source", "ports", "input_bindings",
                   "output_bindings", "nodes", "pending"],
      "properties": {
        "id": {"type": "string"},
        "parent": {"type": ["string", "null"]},
        "kind": {"enum": ["group", "workflow"]},
        "path": {"type": "string"},
        "step": {"type": "string"},
        "take": {"type": "array", "items": {"type": "integer", "minimum": 0}},
        "title": {"type": "string"},
        "source": {"type": ["string", "null"]},
        "ports": {
          "type": "object",
          "required": ["inputs", "outputs"],
          "properties": {"inputs": {"type": "object"}, "outputs": {"type": "array", "items": {"type": "string"}}}
        },
        "input_bindings": {"type": "array", "items": {"$ref": "#/$defs/binding"}},
        "output_bindings": {"type": "array", "items": {"$ref": "#/$defs/binding"}},
        "nodes": {"$ref": "#/$defs/ids"},
        "pending": {"$ref": "#/$defs/ids"}
      }
    },
    "ports": {
      "type": "object",
      "required": ["inputs", "outputs", "params"],
      "properties": {
        "inputs": {"type": "object", "additionalProperties": {"type": "string"}},
        "outputs": {"type": "object", "additionalProperties": {"type": "string"}},
        "params": {"type": "object"}
      }
    },
    "type_entry": {
      "type": "object",
      "required": ["identity", "ports"],
      "properties": {
        "identity": {"type": "string"},
        "ports": {"$ref": "#/$defs/ports"},
        "source": {
          "type": "object",
          "required": ["files", "resources"],
          "properties": {
            "files": {"type": "object", "additionalProperties": {"$ref": "#/$defs/digest"}},
            "resources": {"type": "object", "additionalProperties": {"$ref": "#/$defs/digest"}}
          }
        }
      }
    },
    "declared_step": {
      "type": "object",
      "required": ["title", "description", "uses", "view", "order"],
      "properties": {
        "title": {"type": ["string", "null"]},
        "description": {"type": ["string", "null"]},
        "uses": {"type": ["string", "null"]},
        "view": {"$ref": "#/$defs/view"},
        "order": {"type": "integer", "minimum": 0}
      }
    }
  }
})json";

constexpr std::string_view kNodeProtocolSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-node-protocol-v1",
  "type": "object"
})json";

constexpr std::string_view kRunEventsSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:zu-run-events-v1",
  "title": "ZU run event (one line of events.jsonl)",
  "description": "One record of a run's append-only event log: the envelope every record carries, then the members of its kind. Each line of events.jsonl is the canonical JSON text of one record.",
  "type": "object",
  "required": ["kind", "event", "invocation_id", "plan", "offset_ms"],
  "properties": {
    "kind": {"const": "zu-run-events-v1"},
    "event": {"$ref": "#/$defs/event_name"},
    "invocation_id": {"$ref": "#/$defs/invocation_id"},
    "plan": {"description": "The plan digest the log was opened with, as in plan.json.", "$ref": "#/$defs/digest"},
    "offset_ms": {"description": "Milliseconds from the invocation's start to the record.", "$ref": "#/$defs/count"},
    "started_at": {"description": "The invocation's wall-clock start, on run_started records only.", "$ref": "#/$defs/time"},
    "instances": {
      "description": "On scopes_updated: every instance of the current expansion except absent ones, in expansion order.",
      "type": "array",
      "items": {"$ref": "#/$defs/expanded_instance"}
    },
    "pending": {
      "description": "On scopes_updated: the repeats of the current expansion that a later phase expands.",
      "type": "array",
      "items": {"$ref": "#/$defs/pending_repeat"}
    }
  },
  "allOf": [
    {"if": {"properties": {"event": {"const": "run_started"}}}, "then": {"required": ["started_at"]}, "else": {"properties": {"started_at": false}}},
    {"if": {"properties": {"event": {"const": "cancel_requested"}}}, "then": {"$ref": "#/$defs/cancel_requested"}},
    {"if": {"properties": {"event": {"const": "scopes_updated"}}}, "then": {"$ref": "#/$defs/scopes_updated"},
     "else": {"properties": {"instances": false, "pending": false}}},
    {"if": {"properties": {"event": {"const": "run_started"}}}, "then": {"$ref": "#/$defs/run_started"}},
    {"if": {"properties": {"event": {"const": "phase_planned"}}}, "then": {"$ref": "#/$defs/phase_planned"}},
    {"if": {"properties": {"event": {"const": "node_started"}}}, "then": {"$ref": "#/$defs/node_started"}},
    {"if": {"properties": {"event": {"const": "node_finished"}}}, "then": {"$ref": "#/$defs/node_finished"}},
    {"if": {"properties": {"event": {"const": "node_failed"}}}, "then": {"$ref": "#/$defs/node_failed"}},
    {"if": {"properties": {"event": {"const": "node_skipped"}}}, "then": {"$ref": "#/$defs/node_skipped"}},
    {"if": {"properties": {"event": {"const": "node_retry"}}}, "then": {"$ref": "#/$defs/node_retry"}},
    {"if": {"properties": {"event": {"const": "call"}}}, "then": {"$ref": "#/$defs/call"}},
    {"if": {"properties": {"event": {"const": "call_waiting"}}}, "then": {"$ref": "#/$defs/call_wait"}},
    {"if": {"properties": {"event": {"const": "call_admitted"}}}, "then": {"$ref": "#/$defs/call_wait"}},
    {"if": {"properties": {"event": {"const": "budget_reserved"}}}, "then": {"$ref": "#/$defs/budget_reserved"}},
    {"if": {"properties": {"event": {"const": "budget_settled"}}}, "then": {"$ref": "#/$defs/budget_settled"}},
    {"if": {"properties": {"event": {"const": "budget_refused"}}}, "then": {"$ref": "#/$defs/budget_refused"}},
    {"if": {"properties": {"event": {"const": "problem"}}}, "then": {"$ref": "#/$defs/problem"}},
    {"if": {"properties": {"event": {"const": "run_finished"}}}, "then": {"$ref": "#/$defs/run_finished"}},
    {"if": {"properties": {"event": {"const": "run_cancelled"}}}, "then": {"$ref": "#/$defs/run_cancelled"}}
  ],
  "unevaluatedProperties": false,
  "$defs": {
    "event_name": {
      "description": "The kinds of run events in their fixed order; run_finished and run_cancelled are terminal.",
      "enum": ["cancel_requested", "scopes_updated", "run_started", "phase_planned", "node_started", "node_finished",
               "node_failed", "node_skipped", "node_retry", "call", "call_waiting", "call_admitted", "budget_reserved",
               "budget_settled", "budget_refused", "problem", "run_finished", "run_cancelled"]
    },
    "invocation_id": {"type": "string", "pattern": "^[0-9a-f]{16}$"},
    "digest": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "count": {"type": "integer", "minimum": 0},
    "time": {"description": "UTC with three fraction digits.", "type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$"},
    "run_name": {"type": "string", "pattern": "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$"},
    "amount": {"description": "US dollars, never below zero.", "type": "number", "minimum": 0},
    "amount_or_null": {"anyOf": [{"$ref": "#/$defs/amount"}, {"type": "null"}]},
    "text_or_null": {"type": ["string", "null"]},
    "texts": {"type": "array", "items": {"type": "string"}},
    "take": {"description": "One take number per regenerating level, outermost first.", "type": "array", "items": {"type": "integer", "minimum": 1, "maximum": 4294967295}},
    "file": {
      "description": "A file in the content store.",
      "type": "object",
      "required": ["digest", "kind", "name", "size"],
      "additionalProperties": false,
      "properties": {
        "digest": {"$ref": "#/$defs/digest"},
        "kind": {"type": "string"},
        "name": {"type": "string"},
        "size": {"$ref": "#/$defs/count"},
        "key": {"description": "The file's key inside a multi-file output; never empty.", "type": "string", "minLength": 1}
      }
    },
    "encoded_value": {
      "description": "A step argument or output: no value, a plain JSON value, a list, a keyed collection or a stored file.",
      "type": "object",
      "minProperties": 1,
      "maxProperties": 1,
      "additionalProperties": false,
      "properties": {
        "none": {"const": true},
        "value": true,
        "list": {"type": "array", "items": {"$ref": "#/$defs/encoded_value"}},
        "collection": {
          "type": "array",
          "items": {"type": "array", "prefixItems": [{"type": "string"}, {"$ref": "#/$defs/encoded_value"}], "minItems": 2, "maxItems": 2}
        },
        "file": {"$ref": "#/$defs/file"}
      }
    },
    "encoded_values": {"type": "object", "additionalProperties": {"$ref": "#/$defs/encoded_value"}},
    "binding": {
      "type": "object",
      "required": ["source", "source_port", "target_port", "source_kind"],
      "additionalProperties": false,
      "properties": {
        "source": {"type": "string"},
        "source_port": {"type": "string"},
        "target_port": {"type": "string"},
        "source_kind": {"enum": ["output", "scope_input", "scope_output", "fact"]}
      }
    },
    "declaration": {
      "description": "The instance's declaration as the engine knew it at run time.",
      "properties": {
        "uses": {"type": "string"},
        "reads": {"$ref": "#/$defs/texts"},
        "ports": {"description": "Inputs, outputs and parameter schemas; null when unknown.", "type": ["object", "null"]},
        "bindings": {"type": "array", "items": {"$ref": "#/$defs/binding"}},
        "needs": {"$ref": "#/$defs/texts"},
        "judges": {"$ref": "#/$defs/text_or_null"}
      }
    },
    "declaration_whole": {
      "description": "The declaration members come all together or not at all.",
      "dependentRequired": {
        "uses": ["reads", "ports", "bindings", "needs", "judges"],
        "reads": ["uses"], "ports": ["uses"], "bindings": ["uses"], "needs": ["uses"], "judges": ["uses"]
      }
    },
    "repeat": {
      "description": "The arguments that run the same workflow again with the same inputs.",
      "type": "object",
      "required": ["live"],
      "additionalProperties": false,
      "properties": {
        "workflow": {"type": "string"},
        "file": {"type": "string"},
        "function": {"type": "string"},
        "inputs": {"$ref": "#/$defs/texts"},
        "routes": {"$ref": "#/$defs/texts"},
        "max_usd": {"$ref": "#/$defs/amount"},
        "live": {"type": "boolean"}
      }
    },
    "cancel_requested": {
      "required": ["source"],
      "properties": {"source": {"enum": ["cli", "signal", "sdk"]}}
    },
    "interface_binding": {"$ref": "#/$defs/binding"},
    "interface_bindings": {"type": "array", "uniqueItems": true, "items": {"$ref": "#/$defs/interface_binding"}},
    "ids": {"type": "array", "items": {"type": "string"}},
    "distinct_texts": {"type": "array", "uniqueItems": true, "items": {"type": "string"}},
    "scope": {
      "description": "A display scope: a group or an imported workflow, its boundary ports and its members.",
      "type": "object",
      "required": ["id", "parent", "kind", "path", "step", "take", "title", "source", "ports", "input_bindings",
                   "output_bindings", "nodes", "pending"],
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string"},
        "parent": {"$ref": "#/$defs/text_or_null"},
        "kind": {"enum": ["group", "workflow"]},
        "path": {"type": "string"},
        "step": {"type": "string"},
        "take": {"type": "array", "items": {"type": "integer", "minimum": 0}},
        "title": {"type": "string"},
        "source": {"$ref": "#/$defs/text_or_null"},
        "ports": {
          "type": "object",
          "required": ["inputs", "outputs"],
          "additionalProperties": false,
          "properties": {"inputs": {"type": "object"}, "outputs": {"$ref": "#/$defs/distinct_texts"}}
        },
        "input_bindings": {"$ref": "#/$defs/interface_bindings"},
        "output_bindings": {"$ref": "#/$defs/interface_bindings"},
        "nodes": {"$ref": "#/$defs/ids"},
        "pending": {"$ref": "#/$defs/ids"}
      }
    },
    "expanded_instance": {
      "type": "object",
      "required": ["id", "step", "take", "key"],
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string"},
        "step": {"type": "string", "minLength": 1},
        "take": {"allOf": [{"$ref": "#/$defs/take"}], "minItems": 1},
        "key": {"$ref": "#/$defs/text_or_null"}
      }
    },
    "pending_repeat": {
      "type": "object",
      "required": ["path", "step", "max", "phase", "high_usd", "waiting_on"],
      "additionalProperties": false,
      "properties": {
        "path": {"type": "string"},
        "step": {"type": "string", "minLength": 1},
        "max": {"type": "integer", "minimum": 1},
        "phase": {"type": "integer", "minimum": 1},
        "high_usd": {"$ref": "#/$defs/amount"},
        "waiting_on": {"$ref": "#/$defs/distinct_texts"}
      }
    },
    "scopes_updated": {
      "description": "The display scopes of the current expansion, as zu-graph-v1 records them, with their interface bindings; instances and pending are the record's top-level properties.",
      "required": ["scopes", "node_interface_bindings"],
      "properties": {
        "scopes": {"type": "array", "items": {"$ref": "#/$defs/scope"}},
        "node_interface_bindings": {"type": "object", "additionalProperties": {"$ref": "#/$defs/interface_bindings"}}
      }
    },
    "run_started": {
      "required": ["workflow", "created_at", "resumed", "ceiling_usd", "charged_usd", "estimate"],
      "properties": {
        "workflow": {"type": "string"},
        "name": {"$ref": "#/$defs/run_name"},
        "created_at": {"description": "The run's creation time, the same on every resume.", "$ref": "#/$defs/time"},
        "resumed": {"type": "boolean"},
        "ceiling_usd": {"$ref": "#/$defs/amount_or_null"},
        "charged_usd": {"$ref": "#/$defs/amount"},
        "estimate": {
          "type": "object",
          "required": ["low_usd", "high_usd"],
          "additionalProperties": false,
          "properties": {"low_usd": {"type": "number"}, "high_usd": {"type": "number"}}
        },
        "stand_in": {"const": true},
        "repeat": {"$ref": "#/$defs/repeat"}
      }
    },
    "phase_planned": {
      "required": ["phase", "steps", "high_usd"],
      "properties": {
        "phase": {"type": "integer", "minimum": 1, "maximum": 4294967295},
        "steps": {"$ref": "#/$defs/count"},
        "high_usd": {"$ref": "#/$defs/amount"}
      }
    },
    "node_started": {
      "required": ["id", "path", "step", "take", "identity", "uses", "ports", "bindings", "needs", "judges", "reads", "routes", "with"],
      "$ref": "#/$defs/declaration",
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "step": {"type": "string"},
        "take": {"$ref": "#/$defs/take"},
        "identity": {"anyOf": [{"$ref": "#/$defs/digest"}, {"type": "null"}]},
        "routes": {"description": "Capability to route text (<model>@<provider>).", "type": "object", "additionalProperties": {"type": "string"}},
        "with": {"$ref": "#/$defs/encoded_values"}
      }
    },
    "node_finished": {
      "required": ["id", "path", "cache", "outputs", "facts", "duration_ms"],
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "cache": {"enum": ["hit", "miss"]},
        "outputs": {"$ref": "#/$defs/encoded_values"},
        "facts": {"type": "object"},
        "duration_ms": {"$ref": "#/$defs/count"}
      }
    },
    "node_failed": {
      "required": ["id", "path", "error", "code"],
      "allOf": [{"$ref": "#/$defs/declaration"}, {"$ref": "#/$defs/declaration_whole"}],
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "error": {"$ref": "#/$defs/text_or_null"},
        "code": {"$ref": "#/$defs/text_or_null"},
        "facts": {"type": "object"},
        "duration_ms": {"$ref": "#/$defs/count"}
      }
    },
    "node_skipped": {
      "required": ["id", "path"],
      "allOf": [
        {"$ref": "#/$defs/declaration"},
        {"$ref": "#/$defs/declaration_whole"},
        {"if": {"required": ["blocked"]}, "then": {"properties": {"error": {"type": "string"}}}, "else": {"required": ["error"]}}
      ],
      "properties": {
        "id": {"type": "string"},
        "path": {"type": "string"},
        "reason": {"type": "string"},
        "blocked": {"const": true},
        "error": {"$ref": "#/$defs/text_or_null"},
        "facts": {"type": "object"},
        "duration_ms": {"$ref": "#/$defs/count"}
      }
    },
    "node_retry": {
      "required": ["id", "attempt", "error"],
      "properties": {
        "id": {"type": "string"},
        "attempt": {"type": "integer", "minimum": 1, "maximum": 4294967295},
        "error": {"type": "string"}
      }
    },
    "call": {
      "required": ["id", "capability", "route", "call", "cached", "cost_usd"],
      "properties": {
        "id": {"type": "string"},
        "capability": {"type": "string"},
        "route": {"type": "string"},
        "call": {"$ref": "#/$defs/digest"},
        "cached": {"type": "boolean"},
        "cost_usd": {"$ref": "#/$defs/amount_or_null"},
        "stand_in": {"const": true}
      }
    },
    "call_wait": {
      "required": ["id", "capability", "route", "call"],
      "properties": {
        "id": {"type": "string"},
        "capability": {"type": "string"},
        "route": {"type": "string"},
        "call": {"$ref": "#/$defs/digest"}
      }
    },
    "budget_reserved": {
      "required": ["node_id", "amount_usd"],
      "properties": {
        "node_id": {"type": "string"},
        "amount_usd": {"$ref": "#/$defs/amount"},
        "call": {"$ref": "#/$defs/digest"}
      }
    },
    "budget_settled": {
      "required": ["node_id", "charged_usd", "reported"],
      "properties": {
        "node_id": {"type": "string"},
        "charged_usd": {"$ref": "#/$defs/amount"},
        "reported": {"type": "boolean"},
        "reason": {"type": "string"}
      }
    },
    "budget_refused": {
      "required": ["node_id", "needed_usd", "remaining_usd", "ceiling_usd"],
      "properties": {
        "node_id": {"type": "string"},
        "needed_usd": {"$ref": "#/$defs/amount"},
        "remaining_usd": {"$ref": "#/$defs/amount"},
        "ceiling_usd": {"$ref": "#/$defs/amount_or_null"}
      }
    },
    "problem": {
      "required": ["where", "message"],
      "properties": {"where": {"type": "string"}, "message": {"type": "string"}}
    },
    "run_finished": {
      "required": ["ok", "incomplete", "stopped", "charged_usd", "failed", "outputs"],
      "properties": {
        "ok": {"type": "boolean"},
        "incomplete": {"type": "boolean"},
        "stopped": {"$ref": "#/$defs/text_or_null"},
        "charged_usd": {"$ref": "#/$defs/amount"},
        "failed": {"$ref": "#/$defs/texts"},
        "outputs": {"$ref": "#/$defs/encoded_values"}
      }
    },
    "run_cancelled": {
      "required": ["reason", "charged_usd"],
      "properties": {"reason": {"type": "string"}, "charged_usd": {"$ref": "#/$defs/amount"}}
    }
  }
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
    case SchemaKind::RunEvents: return kRunEventsSchema;
  }
  return kWorkflowSchema;
}

}  // namespace zu::core

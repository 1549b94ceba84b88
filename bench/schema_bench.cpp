// Validating a generated workflow-like document of several MB against a schema of workflow size.

#include <string>

#include <benchmark/benchmark.h>

#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"

namespace {

using namespace zu::core;

// Times two separate costs of the JSON Schema code: compiling the schema text below, and checking
// an in-memory document against the compiled form. make_document builds that document with or
// without planted faults, and schema() compiles on its first call and hands both validating
// benchmarks the same object afterwards. Documents are built, and their size in canonical text
// taken, before the timed loops. The generator and the schema must change together, because the
// fault-free run reports an error as soon as one value stops conforming.
constexpr std::string_view kWorkflowSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:zezuv-ud:schema:bench-workflow",
  "type": "object",
  "required": ["zu", "steps"],
  "additionalProperties": false,
  "properties": {
    "zu": {"const": "workflow/v1"},
    "name": {"type": "string", "minLength": 1, "maxLength": 200},
    "description": {"type": "string"},
    "budget": {"type": "object", "properties": {"max_usd": {"type": "number", "minimum": 0}},
               "additionalProperties": false},
    "inputs": {"type": "object", "propertyNames": {"pattern": "^[a-z][a-z0-9_]*$"},
               "additionalProperties": {"$ref": "#/$defs/input"}},
    "outputs": {"type": "object", "additionalProperties": {"type": "string"}},
    "steps": {"type": "object", "minProperties": 1, "propertyNames": {"pattern": "^[a-z][a-z0-9_]*$"},
              "additionalProperties": {"$ref": "#/$defs/step"}}
  },
  "$defs": {
    "input": {
      "type": "object",
      "required": ["type"],
      "properties": {
        "type": {"enum": ["string", "integer", "number", "boolean", "file", "list"]},
        "default": true,
        "description": {"type": "string"},
        "pattern": {"type": "string", "format": "regex"},
        "minimum": {"type": "number"},
        "maximum": {"type": "number"}
      },
      "additionalProperties": false
    },
    "uses": {
      "anyOf": [
        {"type": "string", "pattern": "^(zu/[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)*@[0-9]+|\\.{1,2}/.+)$"},
        {"type": "object", "required": ["workflow"], "properties": {"workflow": {"type": "string"}},
         "additionalProperties": false}
      ]
    },
    "expr": {"type": "string", "pattern": "\\$\\{\\{.*\\}\\}"},
    "value": {"anyOf": [{"$ref": "#/$defs/expr"}, {"type": ["string", "number", "boolean", "null"]},
                        {"type": "array", "items": {"$ref": "#/$defs/value"}},
                        {"type": "object", "additionalProperties": {"$ref": "#/$defs/value"}}]},
    "step": {
      "type": "object",
      "required": ["uses"],
      "properties": {
        "uses": {"$ref": "#/$defs/uses"},
        "with": {"type": "object", "additionalProperties": {"$ref": "#/$defs/value"}},
        "needs": {"type": "array", "items": {"type": "string"}, "uniqueItems": true},
        "if": {"$ref": "#/$defs/expr"},
        "route": {"type": "string", "pattern": "^[^@]+@[a-z0-9_-]+$"},
        "repeat": {
          "oneOf": [
            {"type": "integer", "minimum": 1, "maximum": 1000},
            {"type": "object", "required": ["over"], "properties": {"over": {"$ref": "#/$defs/expr"},
                                                                    "as": {"type": "string"}}}
          ]
        },
        "retry": {"type": "object", "properties": {"attempts": {"type": "integer", "minimum": 0, "maximum": 10},
                                                   "mode": {"enum": ["off", "same", "vary"]}}},
        "timeout_s": {"type": "number", "exclusiveMinimum": 0},
        "judge": {"type": "object", "dependentRequired": {"prompt": ["route"]}}
      },
      "additionalProperties": false
    }
  }
})json";

// Builds a document whose steps form a chain, s1 needing s0, s2 needing s1 and so on. The schema
// asks for at least one step, so a count of 0 would not conform. The remainders of i choose the
// variants, so equal arguments give equal documents.
JsonValue make_document(std::size_t steps, bool with_faults) {
  JsonObject root;
  root.emplace("zu", JsonValue("workflow/v1"));
  root.emplace("name", JsonValue("bench"));
  JsonObject inputs;
  for (int i = 0; i < 20; ++i) {
    JsonObject in;
    // Even inputs are integers and odd ones strings; both words are in the schema's enum.
    in.emplace("type", JsonValue(i % 2 ? "string" : "integer"));
    in.emplace("description", JsonValue("an input of the benchmark workflow"));
    inputs.emplace("input_" + std::to_string(i), JsonValue(std::move(in)));
  }
  root.emplace("inputs", JsonValue(std::move(inputs)));
  JsonObject all;
  for (std::size_t i = 0; i < steps; ++i) {
    JsonObject step;
    // Steps 0, 7, 14 and so on take the relative path, the others the built-in name, so both
    // halves of the uses pattern get matched. Both texts satisfy the string branch of that anyOf.
    step.emplace("uses", JsonValue(i % 7 ? "zu/image.generate@1" : "./nodes/custom.py#Upscale"));
    JsonObject with;
    // The schema's expr pattern is unanchored, so an expression in the middle of the prompt is
    // enough to match the first branch of value. The plain size, seed and strength below fail that
    // branch and match the second, by type.
    with.emplace("prompt",
                 JsonValue("a lighthouse at dusk, step ${{ inputs.input_1 }} of the series, oil painting"));
    with.emplace("size", JsonValue("1024x1024"));
    with.emplace("seed", JsonValue(static_cast<std::uint64_t>(i)));
    with.emplace("strength", JsonValue::float_unchecked(0.75));
    JsonList tags;
    for (int t = 0; t < 6; ++t) tags.emplace_back("tag" + std::to_string(t));
    // A list gets past the first two branches of value and makes the validator recurse into value
    // for each of the six tags.
    with.emplace("tags", JsonValue(std::move(tags)));
    JsonObject nested;
    // Step 0 has no predecessor, and i - 1 would wrap round in an unsigned type, so it names
    // itself. The schema looks only at the text of the expression, not at whether the step exists.
    nested.emplace("image", JsonValue("${{ steps.s" + std::to_string(i ? i - 1 : 0) + ".outputs.image }}"));
    nested.emplace("mask", JsonValue(nullptr));
    with.emplace("refs", JsonValue(std::move(nested)));
    step.emplace("with", JsonValue(std::move(with)));
    JsonList needs;
    // Step 0 keeps an empty list, which conforms because the schema sets no minimum length for
    // needs.
    if (i) needs.emplace_back(std::string("s").append(std::to_string(i - 1)));
    step.emplace("needs", JsonValue(std::move(needs)));
    step.emplace("route", JsonValue("gpt-image-1@openai"));
    // Steps 0, 3, 6 and so on repeat. The number 4 fits the integer branch of oneOf and not the
    // object branch, so exactly one matches, as oneOf demands.
    if (i % 3 == 0) step.emplace("repeat", JsonValue(static_cast<std::uint64_t>(4)));
    JsonObject retry;
    retry.emplace("attempts", JsonValue(2));
    retry.emplace("mode", JsonValue("vary"));
    step.emplace("retry", JsonValue(std::move(retry)));
    // The step schema lists no colour and forbids additional properties, so this key alone makes a
    // step invalid. With 10,000 steps it lands on 0, 1000, up to 9000: ten faulty steps.
    if (with_faults && i % 1000 == 0) step.emplace("colour", JsonValue("red"));
    all.emplace(std::string("s").append(std::to_string(i)), JsonValue(std::move(step)));
  }
  root.emplace("steps", JsonValue(std::move(all)));
  return JsonValue(std::move(root));
}

// The static local is initialised once, on the first call. Both results are dereferenced
// unchecked, so the schema text has to stay valid JSON and a schema that compiles.
const JsonSchema& schema() {
  static const JsonSchema s = *JsonSchema::compile(*parse_json(kWorkflowSchema));
  return s;
}

void BM_CompileWorkflowSchema(benchmark::State& state) {
  // Parsed ahead of the loop, so the time covers compiling and destroying the compiled schema, but
  // not reading its text.
  JsonValue doc = *parse_json(kWorkflowSchema);
  for (auto _ : state) benchmark::DoNotOptimize(JsonSchema::compile(doc));
}
BENCHMARK(BM_CompileWorkflowSchema);

void BM_ValidateWorkflow(benchmark::State& state) {
  JsonValue doc = make_document(static_cast<std::size_t>(state.range(0)), false);
  // Validation walks the value tree, not text. The canonical length only gives the throughput
  // figure a byte count, and taking it here keeps the serialising out of the time.
  std::size_t bytes = canonical_json(doc).size();
  for (auto _ : state) {
    auto errors = schema().validate(doc);
    // This document is meant to conform, so an error means that generator and schema have drifted
    // apart; the first message is reported in place of a timing.
    if (!errors.empty()) state.SkipWithError(errors.front().message.c_str());
    benchmark::DoNotOptimize(errors);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  // Decimal megabytes, 1e6 bytes each.
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ValidateWorkflow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ValidateWorkflowWithFaults(benchmark::State& state) {
  JsonValue doc = make_document(static_cast<std::size_t>(state.range(0)), true);
  std::size_t bytes = canonical_json(doc).size();
  std::size_t found = 0;
  for (auto _ : state) {
    auto errors = schema().validate(doc);
    // Each pass checks the same document, so keeping the last count is enough. It is published as
    // a counter, where a change in the number of reported errors shows up beside the time.
    found = errors.size();
    benchmark::DoNotOptimize(errors);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["errors"] = static_cast<double>(found);
}
BENCHMARK(BM_ValidateWorkflowWithFaults)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

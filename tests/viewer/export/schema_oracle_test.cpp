// Python's jsonschema as a second judge of the run documents and export manifests: for each document,
// and for each of a few breakages of it, it must reach the carried validator's verdict.

#include <fstream>

#include <gtest/gtest.h>

#include "core/jsonschema/json_schema.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/spawn.hpp"
#include "viewer/export/run_export.hpp"
#include "viewer/read/open_run.hpp"
#include "../read/run_builder.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using testing::event;
using testing::file_marker;
using testing::json;
using testing::plan_with;
using testing::RunBuilder;

// Takes the cases file, then the run schema, then the export schema: the index 2 + len(schemas) is
// 2 on the first pass and 3 on the second. It prints one digit per case, in the order given.
// Without the module it prints a marker and exits with 0, so the test can skip; a malformed schema
// raises and makes the exit status non-zero.
constexpr const char* kJudge = R"PY(
import json, sys
try:
    import jsonschema
except ImportError:
    print("no-jsonschema")
    sys.exit(0)
with open(sys.argv[1]) as f:
    cases = json.load(f)
schemas = {}
for name in ("run", "export"):
    with open(sys.argv[2 + len(schemas)]) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    schemas[name] = jsonschema.Draft202012Validator(schema)
print("".join("1" if schemas[c["schema"]].is_valid(c["document"]) else "0" for c in cases))
)PY";

std::string oracle_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One document to judge. The valid member is the verdict expected of both validators, so they are
// held to a known answer and not just to each other.
struct Case {
  std::string what;
  std::string schema;  // "run" or "export"
  JsonValue document;
  bool valid;
};

// The newline matters: it completes a log record, and the shapes below build whole and broken logs
// by joining such lines.
std::string line(const JsonValue& v) { return core::canonical_json(v) + "\n"; }

// Documents of runs in several states, read from their folders.
std::vector<std::pair<std::string, JsonValue>> run_documents() {
  const std::string start = line(event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z","name":"owls"})"));
  core::JsonObject outputs;
  outputs.emplace("image", file_marker("picture", "image/png", "pic.png"));
  core::JsonObject finished;
  finished.emplace("id", "draw");
  finished.emplace("outputs", std::move(outputs));
  const std::string node = line(event("node_started", R"({"id":"draw","path":"draw","with":{"n":1}})", "inv-1", 1)) +
                           line(event("node_finished", core::compact_json(JsonValue(finished)), "inv-1", 2));
  // A log of nullopt means that no events.jsonl is written at all. The "running" shape keeps the
  // first half of the two node lines' bytes, so its finish record is never whole.
  struct Shape {
    const char* what;
    std::optional<std::string> log;
  } shapes[] = {
      {"planned", std::nullopt},
      {"running", start + node.substr(0, node.size() / 2)},
      {"unreadable line", start + "{not json}\n" + node},
      {"succeeded", start + node + line(event("run_finished", R"({"ok":true,"charged_usd":0.25})", "inv-1", 3))},
      {"failed", start + line(event("problem", R"({"message":"no"})", "inv-1", 1)) +
                     line(event("run_finished", R"({"ok":false})", "inv-1", 2))},
  };
  std::vector<std::pair<std::string, JsonValue>> out;
  for (const Shape& s : shapes) {
    RunBuilder run;
    run.plan(plan_with(R"([{"id":"draw","path":"draw","with":{"n":1}}])", R"(,"inputs":{"topic":"owls"})"));
    run.write("files/draw/image.png", "picture");
    if (s.log) run.write("events.jsonl", *s.log);
    auto doc = open_run_folder(run.folder());
    // A non-fatal check with a continue, because gtest's ASSERT macros need a function returning
    // void. A lost document is caught again by the case count in the test.
    EXPECT_TRUE(doc) << s.what;
    if (!doc) continue;
    std::string text;
    // The document is serialised and parsed back, so the validators judge what a reader of the
    // written text would get, not the in-memory form.
    write_run_document(text, complete_artifacts(run.folder(), std::move(*doc)));
    out.emplace_back(s.what, json(text));
  }
  return out;
}

std::vector<std::pair<std::string, JsonValue>> manifests() {
  std::vector<std::pair<std::string, JsonValue>> out;
  // One manifest with both disclosures off and one with both on, so the schema is tried against
  // withheld and disclosed content.
  for (Disclosure disclosure : {Disclosure{false, false}, Disclosure{true, true}}) {
    RunBuilder run;
    run.plan(plan_with(R"([{"id":"draw","path":"draw","with":{"prompt":"owls"}}])", R"(,"inputs":{"topic":"owls"})"));
    // The export needs an existing lock file, while the run documents above are read without one.
    run.write("run.lock", "");
    core::JsonObject outputs;
    outputs.emplace("image", file_marker("picture", "image/png", "pic.png"));
    outputs.emplace("notes", file_marker("words", "text/plain", "notes.txt"));
    core::JsonObject finished;
    finished.emplace("id", "draw");
    finished.emplace("outputs", std::move(outputs));
    run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
                event("node_started", R"({"id":"draw","path":"draw","with":{"prompt":"owls"}})", "inv-1", 1),
                event("node_finished", core::compact_json(JsonValue(finished)), "inv-1", 2),
                event("run_finished", R"({"ok":true,"charged_usd":0})", "inv-1", 3)});
    run.write("files/draw/image.png", "picture");
    run.write("files/draw/notes.txt", "words");
    ExportRequest request{run.folder(), run.scratch() / "out", "out", disclosure, "0.5.0"};
    // Uses the library's own file-based snapshot reader, so the manifest comes from the folder
    // alone.
    auto outcome = export_run_folder(request, snapshot_from_files);
    EXPECT_TRUE(std::holds_alternative<ExportResult>(outcome));
    if (!std::holds_alternative<ExportResult>(outcome)) continue;
    out.emplace_back(disclosure.values ? "manifest with values" : "manifest",
                     json(oracle_slurp(run.scratch() / "out/manifest.json")));
  }
  return out;
}

// Changes to a document's top or its run view, and whether each schema still admits the result: the
// run document is closed, while every object of the manifest admits further members.
struct Breakage {
  const char* what;
  // For a run document, top and view are the same object; for a manifest, view is its "view"
  // member. A change to the view therefore serves both kinds.
  std::function<void(core::JsonObject& top, core::JsonObject& view)> change;
  bool run_valid;
  bool export_valid;
};

// "Unknown member" is the one change on which the two schemas differ: the run schema refuses it
// and the manifest schema admits it. The others must fail under both.
std::vector<Breakage> breakages() {
  return {
      {"kind dropped", [](core::JsonObject& top, core::JsonObject&) { top.erase("kind"); }, false, false},
      {"unknown member", [](core::JsonObject& top, core::JsonObject&) { top.emplace("surprise", 1); }, false, true},
      {"unknown state", [](core::JsonObject&, core::JsonObject& view) { view["state"] = "paused"; }, false, false},
      {"stand_in as text", [](core::JsonObject&, core::JsonObject& view) { view["stand_in"] = "no"; }, false, false},
      {"warning not text",
       [](core::JsonObject&, core::JsonObject& view) { view["warnings"] = JsonValue(core::JsonList{JsonValue(1)}); },
       false, false},
  };
}

// Gathers intact and broken documents with their expected verdicts, sends them all to a single
// Python process, then compares its digits and the carried validators with those verdicts. One
// process for the whole batch is why the order of the cases has to be kept.
TEST(SchemaOracle, JsonschemaAgreesWithTheCarriedValidators) {
  std::vector<Case> cases;
  // Adds six cases for a document: itself, expected valid, and one for each of the five breakages,
  // each applied to a fresh copy so that they do not build up.
  auto add = [&](const std::string& what, const std::string& schema, const JsonValue& doc) {
    cases.push_back({what, schema, doc, true});
    for (const Breakage& b : breakages()) {
      JsonValue broken = doc;
      auto& top = broken.as_object();
      // The pointer leads into the copy being broken, so the change must be made before that copy
      // is moved into the list.
      core::JsonObject* view = schema == "run" ? &top : &top["view"].as_object();
      b.change(top, *view);
      cases.push_back({what + ", " + b.what, schema, std::move(broken), schema == "run" ? b.run_valid : b.export_valid});
    }
  };
  for (const auto& [what, doc] : run_documents()) add(what, "run", doc);
  for (const auto& [what, doc] : manifests()) {
    add(what, "export", doc);
    // A manifest artifact whose path does not name its export copy.
    JsonValue moved = doc;
    // Artifacts whose path is not text are left alone. The new path begins with "artifacts/" yet
    // resolves outside that folder, so a schema that checked just the prefix would wrongly admit
    // it.
    for (auto& a : moved.as_object()["artifacts"].as_list())
      if (a.find("path")->is_text()) a.as_object()["path"] = "artifacts/../escape.png";
    cases.push_back({what + ", artifact path escapes", "export", std::move(moved), false});
  }
  // Five run documents and two manifests at six cases each give 42, and the two moved paths make
  // 44. Losing a single document leaves at most 38, so one dropped by a continue above fails here.
  ASSERT_GE(cases.size(), 7u * 6u);

  auto run_schema = core::JsonSchema::compile(json(viewer_run_schema_text()));
  auto export_schema = core::JsonSchema::compile(json(run_export_schema_text()));
  ASSERT_TRUE(run_schema && export_schema);

  // Serves just for its scratch folder, which holds the three files passed to Python.
  RunBuilder files;
  core::JsonList listed;
  // Entries follow the order of the cases, which is what lets digit i be matched with case i
  // later.
  for (const Case& c : cases) {
    core::JsonObject entry;
    entry.emplace("schema", c.schema);
    entry.emplace("document", c.document);
    listed.emplace_back(std::move(entry));
  }
  const fs::path cases_file = files.scratch() / "cases.json";
  const fs::path run_file = files.scratch() / "run.schema.json";
  const fs::path export_file = files.scratch() / "export.schema.json";
  // Each stream is a temporary that closes at the end of its statement, so the files are fully
  // written before the child starts.
  std::ofstream(cases_file) << core::compact_json(JsonValue(std::move(listed)));
  std::ofstream(run_file) << viewer_run_schema_text();
  std::ofstream(export_file) << run_export_schema_text();

  core::SpawnRequest request;
  // The order of the paths is fixed by the script: cases, run schema, export schema. Swapping the
  // last two would judge documents by the wrong schema.
  request.argv = {"python3", "-c", kJudge, cases_file.string(), run_file.string(), export_file.string()};
  request.stdout_mode = core::StdioMode::Pipe;
  auto child = core::spawn_process(request);
  ASSERT_TRUE(child) << child.error().message;
  // The output is drained to its end before the wait, so the child cannot block on a full pipe
  // while this process waits for it to exit.
  auto said = core::read_to_end(child->stdout_fd.get());
  auto exit = core::wait_child(child->pid);
  ASSERT_TRUE(said && exit && exit->success());
  std::string verdicts = *said;
  while (!verdicts.empty() && verdicts.back() == '\n') verdicts.pop_back();
  // Must come before the size check, since this marker's 13 characters would otherwise be reported
  // as a wrong number of verdicts.
  if (verdicts == "no-jsonschema") GTEST_SKIP() << "python3-jsonschema is not installed";
  // Guards the indexing below: one digit for each case, no more and no fewer.
  ASSERT_EQ(verdicts.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Compiled from the same schema texts that were written out for Python, so a disagreement
    // points to the validators and not to differing schemas.
    bool ours = (c.schema == "run" ? *run_schema : *export_schema).is_valid(c.document);
    EXPECT_EQ(ours, c.valid) << c.what << ": the carried validator";
    EXPECT_EQ(verdicts[i] == '1', c.valid) << c.what << ": jsonschema";
  }
}

}  // namespace
}  // namespace zu::viewer

/*
 * Builds finished run folders in scratch space and exports them with export_run_folder, checking
 * what a success writes and what a refusal leaves behind. ExportRun supplies the run and the
 * request, and read_snapshot is handed to the export as its source of plan and events. Tests
 * damage the run or the request beforehand, hold run.lock, or change files through the export's
 * callback. Failures are then compared by code or message, and the tests look for leftover staging
 * entries, a destination that should not exist, an altered log or a lock still held.
 */
#include "viewer/export/run_export.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/jsonschema/json_schema.hpp"
#include "core/util/spawn.hpp"
#include "runtime/events/event_readers.hpp"
#include "viewer/read/run_file.hpp"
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

// Stands in for the run driver's snapshot: the plan and the readable events of the log as it is.
std::expected<RunSnapshot, ObservationError> read_snapshot(const fs::path& folder) {
  // Both reads are attempted before either is checked. When the plan is missing, the "x" error
  // merely gives the conditional a failed value of the same type; its text is dropped when the
  // failure becomes an ObservationError.
  auto plan = read_run_file(folder, "plan.json");
  auto events = read_run_file(folder, "events.jsonl");
  auto parsed = plan ? core::parse_json(*plan) : std::unexpected(core::JsonError{"x", "x"});
  // This check must stay ahead of the return below, which dereferences both values.
  if (!events || !parsed) return std::unexpected(ObservationError{"unavailable", "unreadable"});
  return RunSnapshot{"cursor-1", std::make_shared<const core::JsonValue>(std::move(*parsed)), runtime::read_event_bytes(*events)};
}

// Reads in binary so that hashes and comparisons see the exact bytes. A file that cannot be opened
// yields an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A complete run of one step, "draw", with three distinct file contents: a PNG that can be copied,
// an SVG, and an input that has no file under files/. The events are kept as a list so that a test
// can edit them and write the log again with run.events.
struct ExportRun {
  RunBuilder run;
  std::vector<JsonValue> events;

  ExportRun() {
    run.plan(plan_with(R"([{"id":"draw","path":"draw","with":{"prompt":"owls"}}])", R"(,"inputs":{"topic":"owls"})"));
    // The lock file has to exist, even empty: without it the export answers "unavailable", as the
    // first refusal case shows.
    run.write("run.lock", "");
    core::JsonObject outputs;
    // The marker's name has a directory part, and the manifest is expected to keep just "pic.png".
    // The placed file below is named after the output key instead, image.png.
    outputs.emplace("image", file_marker("picture", "image/png", "dir/pic.png"));
    outputs.emplace("svg", file_marker("<svg/>", "image/svg+xml", "v.svg"));
    core::JsonObject finished;
    finished.emplace("id", "draw");
    finished.emplace("outputs", std::move(outputs));
    events = {event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z","name":"owls"})"),
              // The step read a file it never placed: its bytes live in the content store.
              event("node_started", R"({"id":"draw","path":"draw","with":{"ref":)" +
                                        core::compact_json(file_marker("input", "image/png", "in.png")) + "}}",
                    "inv-1", 1),
              event("node_finished", core::compact_json(JsonValue(finished)), "inv-1", 2),
              event("run_finished", R"({"ok":true,"charged_usd":0})", "inv-1", 3)};
    run.events(events);
    // These bytes must equal those given to file_marker above. Writing "pictura", of the same
    // length, is enough to turn the export into "artifact_unavailable".
    run.write("files/draw/image.png", "picture");
    run.write("files/draw/svg.svg", "<svg/>");
  }

  // Both disclosure flags are off, so input values are withheld. The destination is given twice,
  // as a path and as text; the refusal cases replace the path alone.
  ExportRequest request(std::string_view dest = "out") const {
    return {run.folder(), run.scratch() / dest, std::string(dest), {false, false}, "0.5.0"};
  }
};

// Lists entries directly inside the parent whose names start with the staging prefix. It does not
// descend, so it finds staging folders made beside a destination in scratch, not deeper ones.
std::vector<std::string> staging_left(const fs::path& parent) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(parent))
    if (entry.path().filename().string().starts_with(".zu-export-")) out.push_back(entry.path().string());
  return out;
}

TEST(RunExport, WritesAManifestAndTheMediaItCanCopy) {
  ExportRun r;
  auto outcome = export_run_folder(r.request(), read_snapshot);
  ASSERT_TRUE(std::holds_alternative<ExportResult>(outcome)) << std::get<ExportError>(outcome).message;
  const ExportResult& result = std::get<ExportResult>(outcome);
  fs::path out = r.run.scratch() / "out";
  std::string manifest_text = slurp(out / "manifest.json");
  // The reported hash covers the manifest file exactly as written, and the next check fixes that
  // it ends without a newline.
  EXPECT_EQ(result.manifest_sha256, core::sha256_hex(manifest_text));
  EXPECT_NE(manifest_text.back(), '\n');
  // Of the three contents, "picture" alone is copied: one file of 7 bytes. The manifest itself is
  // not counted.
  EXPECT_EQ(result.files, 1u);
  EXPECT_EQ(result.bytes, 7u);
  ASSERT_EQ(result.omitted_artifacts.size(), 2u);
  // Keyed by digest because the list is sorted by digest, so which reason comes first depends on
  // the hashes and not on the order of the events.
  std::map<std::string, std::string> reasons;
  for (const auto& o : result.omitted_artifacts) reasons[o.digest] = o.reason;
  EXPECT_EQ(reasons[core::sha256_hex("<svg/>")], "policy_excluded");
  EXPECT_EQ(reasons[core::sha256_hex("input")], "unplaced_input");
  EXPECT_LT(result.omitted_artifacts[0].digest, result.omitted_artifacts[1].digest);
  // Copies are named by the digest of their content plus the extension for their media type, not
  // by output key or original name.
  EXPECT_EQ(slurp(out / "artifacts" / (core::sha256_hex("picture") + ".png")), "picture");
  EXPECT_TRUE(staging_left(r.run.scratch()).empty());

  auto manifest = core::parse_json(manifest_text);
  ASSERT_TRUE(manifest);
  // Iterating the parsed object gives its members in file order, so this pins the order in which
  // the manifest is written.
  std::vector<std::string> order;
  for (const auto& [k, v] : manifest->as_object()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"kind", "producer", "source", "disclosure", "view", "layout", "artifacts"}));
  // The two source hashes are taken differently: the plan's over the raw bytes of plan.json, the
  // events' over the canonical JSON of the whole event list, not over the bytes of events.jsonl.
  EXPECT_EQ(*manifest->find("source")->find("plan_sha256"), JsonValue(core::sha256_hex(slurp(r.run.folder() / "plan.json"))));
  EXPECT_EQ(*manifest->find("source")->find("events_sha256"), JsonValue(core::sha256_hex(core::canonical_json(core::JsonList(r.events.begin(), r.events.end())))));
  EXPECT_EQ(*manifest->find("source")->find("event_count"), JsonValue(4));
  // With values undisclosed the input's key stays visible and its value "owls" gives way to a
  // marker.
  EXPECT_EQ(*manifest->find("view")->find("inputs"), json(R"({"topic":{"withheld":true}})"));
  // The snapshot carries "cursor-1", yet the manifest's layout must hold an empty value here.
  EXPECT_EQ(*manifest->find("layout")->find("cursor"), JsonValue());
  for (const JsonValue& a : manifest->find("artifacts")->as_list())
    if (*a.find("digest") == JsonValue(core::sha256_hex("picture"))) {
      EXPECT_EQ(*a.find("name"), JsonValue("pic.png"));
    }
  auto schema = core::JsonSchema::compile(*core::parse_json(run_export_schema_text()));
  ASSERT_TRUE(schema);
  EXPECT_TRUE(schema->is_valid(*manifest));
  EXPECT_EQ(export_result_to_value(result).as_object().begin()->second, JsonValue("zu-run-export-result-v1"));
}

TEST(RunExport, RefusalsLeaveNothingAndReleaseTheLock) {
  // The setup gets the run and the request, so a case can spoil the source, move the destination,
  // or both.
  struct Case {
    const char* what;
    std::function<void(ExportRun&, ExportRequest&)> setup;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"no run.lock", [](ExportRun& r, ExportRequest&) { fs::remove(r.run.folder() / "run.lock"); }, "unavailable",
       "The run or its existing ownership lock is unavailable."},
      {"run.lock is a link",
       [](ExportRun& r, ExportRequest&) {
         // The link leads to a real, lockable file in scratch, so the refusal comes from run.lock
         // being a link and not from a missing target.
         fs::remove(r.run.folder() / "run.lock");
         r.run.write("../lock", "");
         r.run.link("run.lock", r.run.scratch() / "lock");
       },
       "unavailable", "The run or its existing ownership lock is unavailable."},
      {"torn tail", [](ExportRun& r, ExportRequest&) { r.run.write("events.jsonl", slurp(r.run.folder() / "events.jsonl") + "{"); },
       "incomplete_run", "The run has an incomplete event tail."},
      {"empty log", [](ExportRun& r, ExportRequest&) { r.run.write("events.jsonl", ""); }, "incomplete_run",
       "The run has an incomplete event tail."},
      {"ends at a start",
       [](ExportRun& r, ExportRequest&) {
         // The log still contains the run_finished of inv-1, but inv-2 started after it, and the
         // latest invocation is the one that must have ended.
         r.events.push_back(event("run_started", R"({"started_at":"2025-01-03T00:00:00.000Z"})", "inv-2"));
         r.run.events(r.events);
       },
       "incomplete_run", "The latest run invocation has no terminal record."},
      {"ends at a node",
       [](ExportRun& r, ExportRequest&) {
         r.events.pop_back();
         r.run.events(r.events);
       },
       "incomplete_run", "The latest run invocation has no terminal record."},
      {"terminal of another invocation",
       [](ExportRun& r, ExportRequest&) {
         // The log does end in a terminal record, but one whose invocation differs from the
         // records before it. That counts as invalid evidence, not as an incomplete run.
         r.events.back().as_object()["invocation_id"] = "inv-9";
         r.run.events(r.events);
       },
       "invalid_record", "The saved run evidence is invalid or unsupported."},
      {"dangling link at the destination",
       [](ExportRun& r, ExportRequest&) { fs::create_symlink(r.run.scratch() / "nowhere", r.run.scratch() / "out"); },
       "destination_exists", "The export destination already exists."},
      {"the run folder itself",
       [](ExportRun& r, ExportRequest& q) { q.destination = r.run.folder(); }, "destination_exists",
       "The export destination already exists."},
      {"inside the run",
       [](ExportRun& r, ExportRequest& q) { q.destination = r.run.folder() / "files" / "export"; },
       "destination_invalid", "The export destination must be outside the source run."},
      {"parent missing",
       [](ExportRun& r, ExportRequest& q) { q.destination = r.run.scratch() / "no" / "out"; }, "destination_invalid",
       "The export destination parent must exist."},
      {"placed file differs",
       [](ExportRun& r, ExportRequest&) { r.run.write("files/draw/image.png", "pictura"); }, "artifact_unavailable",
       "Selected artifact bytes are missing, unsafe or differ from their record."},
  };
  for (const Case& c : cases) {
    ExportRun r;
    ExportRequest request = r.request();
    c.setup(r, request);
    // Taken after the setup, since several cases rewrite the log themselves; the comparison below
    // is about what the export did.
    std::string log_before = slurp(r.run.folder() / "events.jsonl");
    auto outcome = export_run_folder(request, read_snapshot);
    ASSERT_TRUE(std::holds_alternative<ExportError>(outcome)) << c.what;
    EXPECT_EQ(std::get<ExportError>(outcome).code, c.code) << c.what;
    EXPECT_EQ(std::get<ExportError>(outcome).message, c.message) << c.what;
    EXPECT_TRUE(staging_left(r.run.scratch()).empty()) << c.what;
    EXPECT_FALSE(fs::exists(r.run.scratch() / "out" / "manifest.json")) << c.what;
    EXPECT_EQ(slurp(r.run.folder() / "events.jsonl"), log_before) << c.what;
    // A new open has its own open file description, so flock here would conflict with a lock the
    // export still held, even within one process. The case that removed run.lock cannot open it
    // and skips the check.
    core::UniqueFd lock(::open((r.run.folder() / "run.lock").c_str(), O_RDWR | O_CLOEXEC));
    if (lock) {
      EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << c.what << ": the lock was not released";
    }
  }
}

TEST(RunExport, HeldLockIsBusy) {
  ExportRun r;
  // flock ties a lock to the open file description, so this descriptor blocks the export's own
  // open of the same file although both belong to this process.
  core::UniqueFd holder(::open((r.run.folder() / "run.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  auto outcome = export_run_folder(r.request(), read_snapshot);
  ASSERT_TRUE(std::holds_alternative<ExportError>(outcome));
  EXPECT_EQ(std::get<ExportError>(outcome).code, "busy");
  EXPECT_FALSE(fs::exists(r.run.scratch() / "out"));
}

// Another process holds the run's lock, as a running run does: the export is busy and touches nothing,
// and goes through once that process lets go.
TEST(RunExport, LockHeldByAnotherProcessIsBusy) {
  ExportRun r;
  core::SpawnRequest request;
  // The script takes the lock, reports "held", then blocks reading stdin. It keeps the lock for as
  // long as the test keeps its end of that pipe open.
  request.argv = {"python3", "-c",
                  "import fcntl, os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "sys.stdout.write('held\\n'); sys.stdout.flush()\n"
                  "sys.stdin.read()\n",
                  (r.run.folder() / "run.lock").string()};
  request.stdin_mode = core::StdioMode::Pipe;
  request.stdout_mode = core::StdioMode::Pipe;
  auto child = core::spawn_process(request);
  ASSERT_TRUE(child) << child.error().message;
  char said[5] = {};
  // Waiting for the 5 bytes of "held\n" ensures the child has the lock before the export starts.
  // If python3 fails early, the read meets end of file and the assertion stops the test.
  ASSERT_EQ(::read(child->stdout_fd.get(), said, 5), 5);
  ASSERT_EQ(std::string_view(said, 5), "held\n");
  std::string log_before = slurp(r.run.folder() / "events.jsonl");

  auto outcome = export_run_folder(r.request(), read_snapshot);
  ASSERT_TRUE(std::holds_alternative<ExportError>(outcome));
  EXPECT_EQ(std::get<ExportError>(outcome).code, "busy");
  EXPECT_FALSE(fs::exists(r.run.scratch() / "out"));
  EXPECT_TRUE(staging_left(r.run.scratch()).empty());
  EXPECT_EQ(slurp(r.run.folder() / "events.jsonl"), log_before);

  // Closing the pipe ends the child's read, and its exit drops the lock. Waiting for the exit
  // comes first, or the second export could still find the run busy.
  child->stdin_fd.reset();
  auto exit = core::wait_child(child->pid);
  ASSERT_TRUE(exit && exit->success());
  auto again = export_run_folder(r.request(), read_snapshot);
  EXPECT_TRUE(std::holds_alternative<ExportResult>(again));
}

TEST(RunExport, ChangesDuringTheExportAreCaught) {
  struct Case {
    const char* what;
    std::function<void(ExportRun&)> during;
    std::string_view message;
  } cases[] = {
      {"artifact rewritten in place after its check",
       [](ExportRun& r) {
         // Opening with in as well as out avoids truncation. The 7 new bytes replace the 7 old
         // ones in the same file, so its size stays equal and the content alone differs.
         std::ofstream out(r.run.folder() / "files/draw/image.png", std::ios::binary | std::ios::in);
         out.write("PICTURE", 7);
       },
       "Selected artifact bytes changed while copying."},
      {"log appended to",
       [](ExportRun& r) {
         // Appends a whole event with its newline, so the tail is not torn and the refusal must
         // come from the log having changed since it was read.
         std::ofstream out(r.run.folder() / "events.jsonl", std::ios::binary | std::ios::app);
         out << core::canonical_json(event("problem", "{}", "inv-1", 9)) << "\n";
       },
       "The saved run evidence is invalid or unsupported."},
  };
  for (const Case& c : cases) {
    ExportRun r;
    // The callback ignores its argument and makes the change each time the export calls it.
    auto outcome = export_run_folder(r.request(), read_snapshot, [&](std::string_view) { c.during(r); });
    ASSERT_TRUE(std::holds_alternative<ExportError>(outcome)) << c.what;
    EXPECT_EQ(std::get<ExportError>(outcome).message, c.message) << c.what;
    EXPECT_FALSE(fs::exists(r.run.scratch() / "out")) << c.what;
    EXPECT_TRUE(staging_left(r.run.scratch()).empty()) << c.what;
  }
}

TEST(RunExport, SecondExportToTheSameDestinationFindsItTaken) {
  ExportRun r;
  ASSERT_TRUE(std::holds_alternative<ExportResult>(export_run_folder(r.request(), read_snapshot)));
  // The first export must also have released the run's lock, otherwise this one would report
  // "busy" instead.
  auto again = export_run_folder(r.request(), read_snapshot);
  ASSERT_TRUE(std::holds_alternative<ExportError>(again));
  EXPECT_EQ(std::get<ExportError>(again).code, "destination_exists");
}

// Lookup is exact and case-sensitive, so "IMAGE/PNG" finds nothing. SVG has no extension either,
// in line with its omission as "policy_excluded" above.
TEST(MediaExtension, OnlyTheTableExactly) {
  EXPECT_EQ(media_extension("image/jpeg"), "jpg");
  EXPECT_EQ(media_extension("model/gltf-binary"), "glb");
  EXPECT_EQ(media_extension("IMAGE/PNG"), std::nullopt);
  EXPECT_EQ(media_extension("image/svg+xml"), std::nullopt);
}

}  // namespace
}  // namespace zu::viewer

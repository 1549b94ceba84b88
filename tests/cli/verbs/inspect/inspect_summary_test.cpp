// The inspect fold: run and step states from a plan and its events, placed files, the check of files
// against their digests, and the two printed forms.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/verbs/inspect/inspect_summary.hpp"
#include "cli/verbs/inspect/inspect_verb.hpp"
#include "runtime/folder/run_files.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

// Feeds a small plan and event lines to summarize_run and checks the states, files and costs it
// folds out of them, then the text and JSON printed from the summary. Further tests place a
// finished step's files, compare files on disk with their digests, and split a run selector into
// workflow and name. The inputs are JSON text read by json and lines; json records a failed parse
// and returns an empty value, so the test runs on to its own checks.
core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : core::JsonValue();
}

// Blank lines are skipped, so an empty text gives no events at all, which is how the "plan only"
// case works.
std::vector<core::JsonValue> lines(std::string_view text) {
  std::vector<core::JsonValue> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json(line));
  return out;
}

// Covers the ways a plan entry becomes a step: ready and blocked start as pending, done as
// succeeded. The absent entry c and the one without an id give no step, so three steps remain: a,
// b and d.
const char* kPlan = R"({"kind":"zu-graph-v1","workflow":{"id":"wf"},"instances":[
  {"id":"a","path":"draw","state":"ready"},{"id":"b","state":"done"},{"id":"c","state":"absent"},
  {"path":"no-id"},{"id":"d","path":"pick","state":"blocked","reason":"needs a"}]})";

// Writes each step as id=state, then the error in parentheses and the awaited route in brackets,
// so one string checks the states, the details and the step order.
std::string steps_text(const InspectSummary& s) {
  std::string out;
  for (const auto& step : s.steps) {
    out += step.id + "=" + step.state;
    if (step.error) out += "(" + *step.error + ")";
    if (step.waiting_for) out += "[" + *step.waiting_for + "]";
    out += " ";
  }
  return out;
}

TEST(InspectSummary, Table) {
  struct Case {
    const char* name;
    const char* events;
    const char* state;
    const char* steps;
  };
  // When the run ends, a step that never started becomes skipped, with the plan's reason if it has
  // one, and a started one becomes failed. In the waiting case early@p is dropped because it came
  // before the step started; k1 keeps its first route m1@p, and once k1 is admitted the oldest
  // call still waiting is k2, so m2@p shows. Ids not in the plan, such as z, go at the end.
  const Case cases[] = {
      {"plan only", "", "planned", "a=pending b=succeeded d=pending "},
      {"ended without events: skipped with the plan reason", R"({"event":"run_finished","ok":true})", "succeeded",
       "a=skipped b=succeeded d=skipped(needs a) "},
      {"ok as text counts as failed", R"({"event":"run_finished","ok":"true"})", "failed",
       "a=skipped b=succeeded d=skipped(needs a) "},
      {"started then ended", R"({"event":"run_started"}
{"event":"node_started","id":"a","path":"draw"}
{"event":"run_cancelled","charged_usd":0})",
       "cancelled", "a=failed(the run ended before this step finished) b=succeeded d=skipped(needs a) "},
      {"waiting calls: first route kept, admitted oldest moves on", R"({"event":"run_started"}
{"event":"call_waiting","id":"a","call":"x","route":"early@p"}
{"event":"node_started","id":"a","path":"draw"}
{"event":"call_waiting","id":"a","call":"k1","route":"m1@p"}
{"event":"call_waiting","id":"a","call":"k1","route":"other@p"}
{"event":"call_waiting","id":"a","call":"k2","route":"m2@p"}
{"event":"call_admitted","id":"a","call":"k1"})",
       "unfinished", "a=waiting[m2@p] b=succeeded d=pending "},
      {"all admitted: running; unknown id appended", R"({"event":"run_started"}
{"event":"node_started","id":"a","path":"draw"}
{"event":"call_waiting","id":"a","call":"k1","route":"m1@p"}
{"event":"call_admitted","id":"a","call":"k1"}
{"event":"node_started","id":"z","path":"late"}
{"event":"node_failed","id":"d","error":"","reason":"r"}
{"event":"node_skipped","id":"b"})",
       "unfinished", "a=running b=skipped d=failed(r) z=running "},
      {"a resume is unfinished again", R"({"event":"run_started","name":"first","created_at":"t1"}
{"event":"run_finished","ok":true,"charged_usd":1.5}
{"event":"run_started","name":"second","created_at":"t2"})",
       "unfinished", "a=pending b=succeeded d=pending "},
  };
  for (const auto& c : cases) {
    const InspectSummary s = summarize_run(json(kPlan), lines(c.events));
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(steps_text(s), c.steps) << c.name;
    EXPECT_EQ(s.workflow, "wf");
  }
  // Index 6 is the resume case, the last row; a row inserted before it would shift it. The name
  // and creation time stay those of the first start, and the charge from the earlier finish
  // survives the second start.
  const InspectSummary resumed = summarize_run(json(kPlan), lines(cases[6].events));
  EXPECT_EQ(resumed.name, "first");
  EXPECT_EQ(resumed.created_at, "t1");
  ASSERT_TRUE(resumed.charged_usd);
  EXPECT_EQ(core::compact_json(*resumed.charged_usd), "1.5");
}

TEST(InspectSummary, FinishedOutputsPlaceFilesByKeyOrPosition) {
  const std::string d(64, 'a');
  // Covers three shapes: a single file, a list, and a collection of key and value pairs. The entry
  // "nothing" has a number as its digest and gives no file, so the total is 1 + 3 + 2 = 6.
  const auto outputs = json(R"({"image":{"file":{"digest":")" + d + R"(","kind":"png","size":5}},
    "takes":{"list":[{"file":{"digest":")" + d + R"(","kind":"png"}},{"file":{"digest":")" + d + R"(","kind":"png","size":-1}},{"file":{"digest":")" + d + R"(","kind":"png"}}]},
    "named":{"collection":[["left",{"file":{"digest":")" + d + R"(","kind":"png"}}],["right",{"file":{"digest":")" + d + R"(","kind":"png","key":"own"}}]]},
    "nothing":{"file":{"digest":1,"kind":"png"}}})");
  const auto files = finished_step_files("draw", outputs);
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].size, 5u);
  // files[2] is the second take, whose size of -1 is read as 0.
  EXPECT_EQ(files[2].size, 0u);
  std::vector<std::string> places;
  for (const auto& f : files) places.push_back(f.path);
  // Expected places come from the runtime's own naming functions, so this test checks which name
  // each file gets and not how a path is spelled.
  const auto place = [](std::string output, std::optional<std::string> sub) {
    return runtime::step_file_place(runtime::step_folder_name("draw", {1}), output, sub, "png");
  };
  // List items are named by position from 0. Collection items take their pair's key, unless the
  // file has a key of its own: "own" replaces "right".
  EXPECT_EQ(places, (std::vector<std::string>{place("image", std::nullopt), place("takes", "0"), place("takes", "1"),
                                              place("takes", "2"), place("named", "left"), place("named", "own")}));
}

// A step's folder is named by its path and the takes of its id; of two paths that sanitize alike, the
// one that finished later has its folder marked, as the run placed it.
TEST(InspectSummary, FinishedOutputsLieInTheFolderTheRunGaveThePathAndTake) {
  // A fragment, not a complete object: it is spliced into each event after the path.
  const std::string outputs =
      R"("outputs":{"image":{"file":{"digest":")" + std::string(64, 'a') + R"(","kind":"image/png"}}})";
  // The order matters. The last two paths both sanitize to each__a_b, and the one that finishes
  // second gets the marked folder.
  const std::vector<std::pair<std::string, std::string>> finished = {{"draw", "draw#1"},
                                                                     {"draw", "draw#2"},
                                                                     {"scenes[a].hero", "scenes[a].hero#1.3"},
                                                                     {"each['a_b']", "each['a_b']#1"},
                                                                     {"each['a b']", "each['a b']#1"}};
  std::string events;
  for (const auto& [path, id] : finished)
    events += R"({"event":"node_finished","id":")" + id + R"(","path":")" + path + R"(",)" + outputs + "}\n";
  // The plan has no instances, so every step here comes from an event.
  const InspectSummary summary =
      summarize_run(json(R"({"kind":"zu-graph-v1","workflow":{"id":"wf"}})"), lines(events));
  std::vector<std::string> places;
  for (const auto& step : summary.steps) {
    ASSERT_EQ(step.files.size(), 1u) << step.id;
    places.push_back(step.files[0].path);
  }
  // Take 1 adds nothing to the folder name, while takes 2 and 1.3 are appended after "#". The mark
  // is "~" and the first 8 hex digits of the SHA-256 of the path before sanitizing.
  EXPECT_EQ(places, (std::vector<std::string>{
                        "files/draw/image.png", "files/draw#2/image.png",
                        "files/scenes_a_.hero#1.3/image.png", "files/each__a_b/image.png",
                        "files/each__a_b~" + core::sha256_hex("each['a b']").substr(0, 8) + "/image.png"}));
}

TEST(InspectSummary, VerifyFindsChangedAndMissingFiles) {
  testing::ScratchDir dir("zu-inspect");
  testing::put_file(dir / "files/a.png", "same");
  testing::put_file(dir / "files/b.png", "changed");
  // A directory where a file is expected; it must be reported as missing.
  std::filesystem::create_directories(dir / "files/c.png");
  const std::vector<InspectStep> steps = {
      {"s", "s", "succeeded", {}, {}, {},
       {{"files/a.png", core::sha256_hex("same"), 4}, {"files/b.png", core::sha256_hex("before"), 6},
        {"files/c.png", core::sha256_hex(""), 0}, {"files/gone.png", core::sha256_hex(""), 0}}}};
  const Verification v = verify_placed_files(dir.path(), steps);
  // Missing and changed files count as checked too, so all four are included.
  EXPECT_EQ(v.checked, 4u);
  EXPECT_EQ(v.problems, (std::vector<std::string>{"s: files/b.png differs from its recorded digest",
                                                  "s: files/c.png is missing", "s: files/gone.png is missing"}));
  EXPECT_EQ(verify_placed_files(dir.path(), {}).checked, 0u);
}

TEST(InspectSummary, TextAndJsonForms) {
  // a fails without a reason, b is done in the plan, and d never started before the run ended,
  // which gives the three counts below.
  InspectSummary s = summarize_run(json(kPlan), lines(R"({"event":"run_started","stand_in":true}
{"event":"node_failed","id":"a"}
{"event":"run_finished","ok":false,"charged_usd":1.234567})"));
  EXPECT_EQ(summary_lines(s, "2026-01-01", Verification{{}, 0}),
            (std::vector<std::string>{"wf  \u00b7  2026-01-01  \u00b7  stand-in",
                                      "state     failed   3 steps: 1 failed, 1 skipped, 1 succeeded",
                                      "spent     $1.23", "failed    a: no reason recorded", "verified  0 files"}));
  // A charge stored as text is not accepted as an amount, so the spent line disappears. Passing no
  // verification likewise drops the verified line.
  s.charged_usd = core::JsonValue("1.5");
  s.steps.clear();
  EXPECT_EQ(summary_lines(s, "x", std::nullopt),
            (std::vector<std::string>{"wf  \u00b7  x  \u00b7  stand-in", "state     failed   0 steps: none"}));
  // Without events the charge is null. b has no path in the plan, so its id is used. A single
  // problem makes verified false.
  const auto doc = summary_json(summarize_run(json(kPlan), {}), "runs/wf/x", Verification{{"p"}, 1});
  EXPECT_EQ(core::compact_json(doc),
            R"({"run":{"workflow":"wf","folder":"runs/wf/x","state":"planned","charged_usd":null,"steps":[)"
            R"({"id":"a","path":"draw","state":"pending","files":[]},{"id":"b","path":"b","state":"succeeded","files":[]},)"
            R"({"id":"d","path":"pick","state":"pending","files":[]}]},"verification":{"verified":false,"problems":["p"]}})");
}

TEST(InspectSelector, Shapes) {
  struct Case {
    const char* run;
    std::optional<std::string> workflow;
    std::optional<std::string> name;
  };
  // Accepted are a workflow alone or a workflow and one name. A name starting with a dash, a
  // second slash, an absolute path, ".." in either part and a byte that isn't valid UTF-8 are all
  // refused.
  const Case cases[] = {
      {"wf", "wf", std::nullopt},   {"wf/best", "wf", "best"}, {"wf/-bad", std::nullopt, std::nullopt},
      {"a/b/c", std::nullopt, std::nullopt}, {"/abs", std::nullopt, std::nullopt}, {"..", std::nullopt, std::nullopt},
      {"wf/..", std::nullopt, std::nullopt}, {"\xff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = parse_run_selector(c.run);
    // A null workflow in the table means that no selector is expected at all.
    EXPECT_EQ(s.has_value(), c.workflow.has_value()) << c.run;
    if (s && c.workflow) {
      EXPECT_EQ(s->workflow_id, *c.workflow);
      EXPECT_EQ(s->name, c.name);
    }
  }
}

}  // namespace
}  // namespace zu::cli

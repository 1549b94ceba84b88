// The event fold of `project`: instance states, waiting calls and the run's records.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/verbs/inspect/project_fold.hpp"

namespace zu::cli {
namespace {

// Feeds small event logs to `project_run_events` and compares the compact JSON of the result with
// an exact text, so the order of the members counts as well as their values. A table row writes
// its log with one JSON document per line, and `fold_lines` turns that into the ordered list of
// values which the fold takes. Blank lines are dropped, which makes the empty log an empty list. A
// line that does not parse marks the test as failed but is left out, so the remaining events are
// still folded and compared.
std::vector<core::JsonValue> fold_lines(std::string_view text) {
  std::vector<core::JsonValue> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = core::parse_json(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

TEST(ProjectFold, Table) {
  struct Case {
    const char* name;
    const char* events;
    const char* json;
  };
  // In the third row A waits on ra and B on rb, then A waits again on another route. Admitting A
  // once leaves the instance waiting on rb, and the next row needs B admitted too before it runs.
  // In the resume row run_started comes with n 1, then run_cancelled with n 2, then run_started
  // with n 3: the record shows n 3 but still stands before run_cancelled, and its kind is left
  // out. An error of 0 is no text, so with no reason beside it the result is null.
  const Case cases[] = {
      {"empty", "", R"({"instances":{},"run":{}})"},
      {"succeeded after waiting is untouched by later calls",
       R"({"event":"node_started","id":"a","path":"draw"}
{"event":"node_finished","id":"a","path":"draw","cache":"miss"}
{"event":"call_waiting","id":"a","call":"k","route":"m@p"})",
       R"({"instances":{"a":{"state":"succeeded","path":"draw","cache":"miss","facts":{}}},"run":{}})"},
      {"two waiting calls, the first admitted",
       R"({"event":"node_started","id":"a","path":"p"}
{"event":"call_waiting","id":"a","call":"A","route":"ra"}
{"event":"call_waiting","id":"a","call":"B","route":"rb"}
{"event":"call_waiting","id":"a","call":"A","route":"other"}
{"event":"call_admitted","id":"a","call":"A"})",
       R"({"instances":{"a":{"state":"waiting","path":"p","waiting_for":"rb"}},"run":{}})"},
      {"both admitted: running again",
       R"({"event":"node_started","id":"a","path":"p"}
{"event":"call_waiting","id":"a","call":"A","route":"ra"}
{"event":"call_waiting","id":"a","call":"B","route":"rb"}
{"event":"call_admitted","id":"a","call":"A"}
{"event":"call_admitted","id":"a","call":"B"})",
       R"({"instances":{"a":{"state":"running","path":"p"}},"run":{}})"},
      {"failed: empty error falls back to reason; neither gives null",
       R"({"event":"node_failed","id":"a","path":"p","error":"","reason":"why"}
{"event":"node_skipped","id":"b","error":0})",
       R"({"instances":{"a":{"state":"failed","path":"p","error":"why"},"b":{"state":"skipped","path":null,"error":null}},"run":{}})"},
      {"fail, retry and start again ends running",
       R"({"event":"node_failed","id":"a","path":"p","error":"x"}
{"event":"node_retry","id":"a"}
{"event":"node_started","id":"a","path":"p"})",
       R"({"instances":{"a":{"state":"running","path":"p"}},"run":{}})"},
      {"resume keeps the first position of run_started and empties waiting",
       R"({"event":"run_started","kind":"zu","n":1}
{"event":"node_started","id":"a","path":"p"}
{"event":"call_waiting","id":"a","route":"r"}
{"event":"run_cancelled","n":2}
{"event":"run_started","kind":"zu","n":3})",
       R"({"instances":{"a":{"state":"running","path":"p"}},"run":{"run_started":{"event":"run_started","n":3},"run_cancelled":{"event":"run_cancelled","n":2}}})"},
      {"records without event or id are skipped",
       R"([1]
{"id":"a"}
{"event":5,"id":"a"}
{"event":"node_started"}
{"event":"custom","id":"a"})",
       R"({"instances":{},"run":{}})"},
  };
  // A row that fails does not stop the others, and its name is printed with the difference.
  for (const auto& c : cases) EXPECT_EQ(core::compact_json(project_run_events(fold_lines(c.events))), c.json) << c.name;
}

}  // namespace
}  // namespace zu::cli

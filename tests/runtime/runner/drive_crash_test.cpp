/*
 * Checks that a run killed at some point and then resumed ends as an undisturbed run does. Each
 * test first lets the helper program finish in a reference folder and sums up its event log. It
 * then has the helper killed in fresh folders, either by itself at a chosen line or from outside
 * after a delay, resumes it there and compares the summaries. The event log on disk is what links
 * the invocations, so the summary leaves out what differs between them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "../calls/call_setup.hpp"
#include "core/json/json.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/spawn.hpp"

namespace zu::testing {
namespace {

namespace fs = std::filesystem;

struct HelperRun {
  core::ChildExit exit;
  std::string out;
  std::string err;
};

// The helper on the folder, killed by itself after line `k` (0: never), or by us after `delay`.
HelperRun run_helper(const fs::path& root, long k, bool mid = false,
                     std::optional<std::chrono::microseconds> delay = std::nullopt) {
  core::SpawnRequest request;
  request.argv = {ZU_DRIVE_CRASH_HELPER, root.string(), std::to_string(k)};
  if (mid) request.argv.push_back("mid");
  request.stdout_mode = core::StdioMode::Pipe;
  request.stderr_mode = core::StdioMode::Pipe;
  auto child = core::spawn_process(request);
  EXPECT_TRUE(child.has_value());
  if (delay) {
    // The delay counts from the spawn, so it includes the helper's startup. The negative id on the
    // next line addresses the child's process group and not just the child.
    std::this_thread::sleep_for(*delay);
    ::kill(-child->pid, SIGKILL);
  }
  HelperRun run;
  // Both pipes are read to their end before the wait: a child blocked on a full pipe would never
  // exit.
  auto out = core::read_to_end(child->stdout_fd.get());
  auto err = core::read_to_end(child->stderr_fd.get());
  auto ended = core::wait_child(child->pid);
  EXPECT_TRUE(ended.has_value());
  run.exit = *ended;
  run.out = out.value_or("");
  run.err = err.value_or("");
  return run;
}

std::vector<core::JsonObject> records(const fs::path& root) {
  std::ifstream in(root / "runs" / "r1" / "events.jsonl");
  std::vector<core::JsonObject> out;
  for (std::string line; std::getline(in, line);) {
    auto parsed = core::parse_json(line);
    // After a resume this also shows that no half-written line is left in the middle of the log.
    EXPECT_TRUE(parsed && parsed->is_object()) << line;
    if (parsed && parsed->is_object()) out.push_back(parsed->as_object());
  }
  return out;
}

// What two runs must agree on: the terminal record less its envelope, and every instance's last
// finished outputs and facts.
struct RunSummary {
  core::JsonObject terminal;
  // Keyed by instance id, so the order in which steps finished does not affect the comparison.
  std::map<std::string, core::JsonValue> finished;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

RunSummary summary(const fs::path& root) {
  RunSummary s;
  for (const auto& r : records(root)) {
    const std::string& kind = r.at("event").as_text();
    if (kind == "node_finished") {
      core::JsonObject kept;
      kept.insert_or_assign("outputs", r.at("outputs"));
      core::JsonObject facts = r.at("facts").as_object();
      kept.insert_or_assign("facts", std::move(facts));
      // A later record replaces an earlier one for the same instance, so a step that finished in
      // two invocations counts once.
      s.finished[r.at("id").as_text()] = core::JsonValue(std::move(kept));
    }
    if (kind == "run_finished" || kind == "run_cancelled") {
      s.terminal = r;
      // The invocation id and the time offset differ from run to run and would make equal runs
      // compare unequal.
      for (const char* envelope : {"kind", "invocation_id", "offset_ms", "plan"}) s.terminal.erase(envelope);
    }
  }
  return s;
}

// Resumes until the run ends, at most a few times.
HelperRun resume_to_end(const fs::path& root) {
  HelperRun last;
  // A helper that keeps failing ends the loop after four tries, and its last output is returned
  // for the failure message. Success here means exit status 0, so callers still check for "ok".
  for (int i = 0; i < 4; ++i) {
    last = run_helper(root, 0);
    if (last.exit.success()) return last;
  }
  return last;
}

TEST(DriveCrash, KilledAfterAnyLineResumesToTheSameRun) {
  ScratchFolder reference;
  HelperRun clean = run_helper(reference.path(), 0);
  ASSERT_TRUE(clean.exit.success()) << clean.out << clean.err;
  ASSERT_EQ(clean.out, "ok\n");
  RunSummary expected = summary(reference.path());
  // The clean run's line count sets the range of kill points, the last line included. The minimum
  // checked next keeps an almost empty log from passing with hardly any cases.
  const std::size_t lines = records(reference.path()).size();
  ASSERT_GE(lines, 10u);
  for (std::size_t k = 1; k <= lines; ++k) {
    for (bool mid : {false, true}) {
      ScratchFolder dir;
      HelperRun killed = run_helper(dir.path(), static_cast<long>(k), mid);
      // An ordinary exit would mean that the kill point was never reached, so the case would prove
      // nothing.
      ASSERT_TRUE(killed.exit.signaled) << "line " << k << ": " << killed.out << killed.err;
      HelperRun resumed = resume_to_end(dir.path());
      ASSERT_EQ(resumed.out, "ok\n") << "line " << k << (mid ? " mid" : "") << ": " << resumed.err;
      // The killed process must not leave the folder looking as if it were still in use.
      EXPECT_EQ(resumed.err.find("another invocation is running"), std::string::npos);
      const std::string torn = "ended in a line an earlier invocation did not finish writing; it was left out";
      std::size_t notes = 0;
      // Counts each occurrence by searching again one character past the last match. A kill in
      // mid-line must give exactly one note, and a kill after a whole line none.
      for (std::size_t at = resumed.err.find(torn); at != std::string::npos; at = resumed.err.find(torn, at + 1)) ++notes;
      EXPECT_EQ(notes, mid ? 1u : 0u) << "line " << k;
      EXPECT_EQ(summary(dir.path()), expected) << "line " << k << (mid ? " mid" : "");
      std::ifstream plan(dir.path() / "runs" / "r1" / "plan.json");
      EXPECT_TRUE(plan.good());
    }
  }
}

TEST(DriveCrash, KilledAtRandomMomentsResumesToTheSameRun) {
  ScratchFolder reference;
  ASSERT_EQ(run_helper(reference.path(), 0).out, "ok\n");
  RunSummary expected = summary(reference.path());
  std::mt19937 random(std::random_device{}());
  // Microseconds, so up to 40 ms: this reaches moments between log lines that the line-by-line
  // test can't hit, including ones before the run folder exists.
  std::uniform_int_distribution<int> delay(0, 40000);
  for (int round = 0; round < 6; ++round) {
    ScratchFolder dir;
    auto wait = std::chrono::microseconds(delay(random));
    (void)run_helper(dir.path(), 0, false, wait);
    // The helper may have finished before the signal came, which is why its own result is ignored;
    // resuming must give the same end either way.
    HelperRun resumed = resume_to_end(dir.path());
    // The random seed isn't kept, so the message names the delay that failed.
    ASSERT_EQ(resumed.out, "ok\n") << "killed after " << wait.count() << " us: " << resumed.err;
    EXPECT_EQ(summary(dir.path()), expected) << "killed after " << wait.count() << " us";
  }
}

}  // namespace
}  // namespace zu::testing

#pragma once
// What the control tests share: a private base folder (so the real /tmp is not touched), a run folder
// with a plan and a real event log, a live run's admission over it, and the lines of hand-made events.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../core/temp_tree.hpp"
#include "core/json/json.hpp"
#include "runtime/admission/admission_event_log.hpp"
#include "runtime/admission/run_admission.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/invocation_id.hpp"

namespace zu::runtime::testing {

inline const std::string kPlan = std::string(64, 'a');

inline std::string plan_text(const std::string& digest = kPlan) {
  return R"({"kind":"zu-graph-v1","plan":")" + digest +
         R"(","workflow":{"id":"w","title":"W"},"instances":[],"pending":[],)"
         R"("estimate":{"low_usd":0,"high_usd":0,"ceiling_usd":null}})";
}

// One event line with the envelope first, as the log writes it.
inline std::string event_line(std::string_view event, std::string_view invocation, std::string_view extra = "",
                              const std::string& plan = kPlan) {
  std::string line = R"({"kind":"zu-run-events-v1","event":")" + std::string(event) + R"(","invocation_id":")" +
                     std::string(invocation) + R"(","offset_ms":5,"plan":")" + plan + "\"";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}\n";
}

inline void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// A run folder under a temporary tree, with a live invocation whose events go to a real log.
struct LiveRun {
  core::testing::TempTree tree;
  std::filesystem::path base = tree / "base";
  std::filesystem::path folder = tree / "run";
  std::string invocation = new_invocation_id();
  std::shared_ptr<EventLog> log;
  StopSignal stop;
  std::shared_ptr<RunAdmission> admission;

  LiveRun() {
    std::filesystem::create_directories(base);
    tree.write("run/plan.json", plan_text());
    auto opened = open_event_log(folder / "events.jsonl", invocation, kPlan);
    EXPECT_TRUE(opened);
    log = *opened;
    EXPECT_TRUE(log->append(RunEventKind::run_started, core::JsonObject{}));
    admission = RunAdmission::create(stop, admission_event_log(log));
  }
  std::filesystem::path control_dir() const { return base / ("zezuv-ud-" + std::to_string(::getuid())) / "control-v1"; }
  std::string events() const;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a folder that begin with `prefix`.
inline std::vector<std::string> names_with(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

inline std::string LiveRun::events() const { return read_file(folder / "events.jsonl"); }

}  // namespace zu::runtime::testing

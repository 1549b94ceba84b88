#pragma once
// A project folder for the service's tests, with run folders recorded from a real expanded plan.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../read/run_builder.hpp"
#include "core/json/json.hpp"

namespace zu::viewer::testing {

// The `expand` output of the group workflow of the plans fixture project.
inline core::JsonValue fixture_plan() {
  std::ifstream in(std::string(ZU_FIXTURES_DIR) + "/viewer/plan-group.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return *core::parse_json(text.str());
}


// A run_started event of the plan, named and timed.
inline core::JsonValue started_event(const core::JsonValue& plan, std::string_view created_at = "2026-03-01T10:30:05+01:00",
                                     std::string_view name = "first") {
  core::JsonValue e = event("run_started", "{}");
  auto& o = e.as_object();
  // The event names the plan it belongs to when the document carries its digest.
  if (const core::JsonValue* digest = plan.find("plan")) o["plan"] = *digest;
  else o.erase("plan");
  if (!created_at.empty()) o.emplace("created_at", std::string(created_at));
  if (!name.empty()) o.emplace("name", std::string(name));
  return e;
}

class ProjectFolder {
 public:
  ProjectFolder() {
    root_ = scratch_.scratch() / "project";
    std::filesystem::create_directories(root_ / "runs");
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runs() const { return root_ / "runs"; }

  // A recorded run at runs/<relative> with the fixture plan and its first event.
  std::filesystem::path add_run(const std::string& relative, const core::JsonValue& first) {
    std::filesystem::path folder = runs() / relative;
    std::filesystem::create_directories(folder);
    write(folder / "plan.json", core::compact_json(fixture_plan()));
    std::string line;
    core::write_canonical(line, first);
    write(folder / "events.jsonl", line + "\n");
    return folder;
  }
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  RunBuilder scratch_;
  std::filesystem::path root_;
};

}  // namespace zu::viewer::testing

/*
 * Shapes finished step data into JSON objects and short texts for the inspect report, keeping the
 * order of its input; a step object nests the objects of its files.
 */
#include "cli/verbs/inspect/inspect_report.hpp"

#include <fmt/format.h>

namespace zu::cli {

std::vector<core::JsonValue> inspect_file_objects(const std::vector<InspectFile>& files) {
  std::vector<core::JsonValue> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    core::JsonObject o;
    o.emplace("path", file.path);
    o.emplace("digest", file.digest);
    o.emplace("size", file.size);
    out.emplace_back(std::move(o));
  }
  return out;
}

std::vector<core::JsonValue> inspect_step_objects(const std::vector<InspectStep>& steps) {
  std::vector<core::JsonValue> out;
  out.reserve(steps.size());
  for (const auto& step : steps) {
    core::JsonObject o;
    o.emplace("id", step.id);
    o.emplace("path", step.path);
    o.emplace("state", step.state);
    // Absent optionals leave their key out instead of writing null, so a reader has to test for
    // the key. An empty files list is still written.
    if (step.error) o.emplace("error", *step.error);
    if (step.cache) o.emplace("cache", *step.cache);
    if (step.waiting_for) o.emplace("waiting_for", *step.waiting_for);
    o.emplace("files", core::JsonList(inspect_file_objects(step.files)));
    out.emplace_back(std::move(o));
  }
  return out;
}

std::vector<std::string> state_count_texts(const StateCounts& counts) {
  std::vector<std::string> out;
  out.reserve(counts.size());
  // A map with failed 1 and succeeded 3 gives "1 failed" and "3 succeeded"; an empty map gives no
  // texts.
  for (const auto& [state, count] : counts) out.push_back(fmt::format("{} {}", count, state));
  return out;
}

}  // namespace zu::cli

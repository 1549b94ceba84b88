#include "viewer/lib/run_changes.hpp"

#include <set>
#include <string_view>

#include "core/util/stop_scope.hpp"
#include "runtime/observation/observation.hpp"
#include "viewer/lib/api_answers.hpp"
#include "viewer/lib/api_routes.hpp"
#include "viewer/read/artifacts.hpp"
#include "viewer/read/live_run.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/read/replay.hpp"

namespace zu::viewer {

namespace {

using core::JsonValue;

// The events that change only the step they name; every other event may change any step.
bool changes_its_step_only(std::string_view name) {
  return name == "node_started" || name == "node_finished" || name == "node_failed" || name == "node_skipped" ||
         name == "node_retry" || name == "call_waiting" || name == "call_admitted";
}
// Events that change nothing of any step: the run's money, its cancel requests, its phases and the
// records the replay does not read.
bool changes_no_step(std::string_view name) {
  return name == "budget_reserved" || name == "budget_settled" || name == "budget_refused" ||
         name == "cancel_requested" || name == "phase_planned" || name == "call" || name == "problem";
}

const std::string* text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  return member && member->is_text() ? &member->as_text() : nullptr;
}

// The steps the events name, or none when one of them may change any step.
std::optional<std::set<std::string, std::less<>>> named_steps(const std::vector<JsonValue>& events) {
  std::set<std::string, std::less<>> named;
  for (const JsonValue& event : events) {
    const std::string* name = text_member(event, "event");
    if (!name) return std::nullopt;
    if (changes_no_step(*name)) continue;
    const std::string* id = text_member(event, "id");
    if (!changes_its_step_only(*name) || !id) return std::nullopt;
    named.insert(*id);
  }
  return named;
}

// The document cut to the named steps and the files their values name.
void keep_only(RunDocument& document, const std::set<std::string, std::less<>>& steps) {
  std::erase_if(document.nodes, [&](const ViewNode& node) { return !steps.contains(node.id); });
  std::set<std::string, std::less<>> digests;
  std::vector<FileReference> files;
  for (const ViewNode& node : document.nodes)
    for (const core::JsonObject* values : {&node.with, &node.outputs})
      for (const auto& [name, value] : *values) collect_files(value, std::nullopt, files);
  for (const FileReference& file : files) digests.insert(file.artifact.digest);
  std::erase_if(document.artifacts, [&](const ViewArtifact& a) { return !digests.contains(a.digest); });
}

}  // namespace

Answer read_changes_answer(const std::filesystem::path& folder, std::string_view base, const std::string& after,
                           const RunObservation& observation) {
  if (!observation.observe || !observation.snapshot)
    return observation_error_answer("unavailable", kRunNotRead);
  // The lock first: a run whose lock was free before its records were read and that has no end was
  // stopped, and one that takes the lock again shows in a later read.
  const bool held = run_lock_held(folder);
  std::string tag = run_records_tag(folder, held, base);
  std::vector<JsonValue> events;
  std::string cursor = after;
  for (bool more = true; more;) {
    auto batch = observation.observe(folder, cursor, runtime::kObservationLimitMax);
    if (!batch) return forward_observation_error(batch.error());
    more = batch->has_more && !batch->events.empty();
    cursor = std::move(batch->cursor);
    for (JsonValue& event : batch->events) events.push_back(std::move(event));
    if (events.size() > kMaxChangedEvents) return observation_error_answer("run_changed", kTooFarBehind);
  }
  std::string text = R"({"kind":"zu-viewer-run-changes-v1","cursor":)";
  core::write_compact(text, JsonValue(cursor));
  text += R"(,"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) text += ',';
    core::write_compact(text, events[i]);
  }
  text += ']';
  // Nothing new: the run is as the page has it, unless a run without an end lost its invocation.
  if (events.empty()) {
    auto state = held ? runtime::IoResult<std::string>(std::string()) : read_run_state(folder, nullptr);
    if (held || (state && *state != "unfinished")) return json_text_no_store(text + R"(,"whole":false,"view":null})");
  }

  auto snapshot = observation.snapshot(folder);
  if (!snapshot) return forward_observation_error(snapshot.error());
  RunDocument document = complete_artifacts(folder, read_run(folder, *snapshot->plan, snapshot->events, {}));
  if (core::stop_requested()) return observation_error_answer("unavailable", kRunNotRead);
  mark_stopped_run(document, held);
  prefix_artifact_urls(document, base);
  // Steps named by later events than the cursor's show their state at the snapshot now and are sent
  // again with the events that name them.
  auto steps = held ? named_steps(events) : std::nullopt;
  if (steps) keep_only(document, *steps);
  text += steps ? R"(,"whole":false,"view":)" : R"(,"whole":true,"view":)";
  write_run_document(text, document);
  text += '}';
  Answer answer = json_text_no_store(std::move(text));
  answer.add_header("etag", std::move(tag));
  return answer;
}

}  // namespace zu::viewer

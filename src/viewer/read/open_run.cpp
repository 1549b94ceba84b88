/*
 * Turns a run folder into a RunDocument by parsing plan.json and then feeding events.jsonl through
 * the replay one record at a time. A missing log yields a planned run, while another failure to
 * open or read it is returned as an error. The state-only reader walks the same log with the same
 * event filter and state rule but builds no document. Checking the recorded files is a separate,
 * later step that works on the artifact index the replay filled.
 */
#include "viewer/read/open_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/util/stop_scope.hpp"
#include "runtime/events/event_readers.hpp"
#include "viewer/read/artifacts.hpp"
#include "viewer/read/replay.hpp"
#include "viewer/read/run_file.hpp"

namespace zu::viewer {

namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::IoError;

// Replaces values in place without adding or removing keys, so the iteration stays valid: {"n": 3}
// becomes {"n": {"value": 3}}. A second call would wrap the wrapper again.
void wrap_members(JsonValue& object) {
  if (!object.is_object()) return;
  for (auto it = object.as_object().begin(); it != object.as_object().end(); ++it) {
    JsonObject wrapped;
    wrapped.emplace("value", std::move(it.value()));
    it.value() = std::move(wrapped);
  }
}

// The plan as parsed, through the memo when there is one; only supported plans are kept.
runtime::IoResult<std::shared_ptr<const JsonValue>> read_plan(const std::filesystem::path& folder,
                                                              runtime::PlanMemo* memo) {
  auto plan_bytes = read_run_plan_file(folder);
  if (!plan_bytes) return std::unexpected(std::move(plan_bytes).error());
  std::string digest = memo ? core::sha256_hex(*plan_bytes) : std::string();
  if (memo)
    if (auto kept = memo->find(digest, false)) {
      // The support test is repeated on a kept plan, so a memo hit refuses the same plans with the
      // same error as a fresh parse.
      if (!is_supported_plan(*kept->plan))
        return std::unexpected(IoError::invalid_data(std::string(kNoSupportedPlan)));
      return std::move(kept->plan);
    }
  // Tested before parsing, so that bad bytes get their own message instead of the one for invalid
  // JSON.
  if (!core::is_utf8(*plan_bytes)) return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  auto plan = core::parse_json(*plan_bytes);
  if (!plan) return std::unexpected(IoError::invalid_data(std::string(kPlanNotJson)));
  if (!is_supported_plan(*plan)) return std::unexpected(IoError::invalid_data(std::string(kNoSupportedPlan)));
  auto shared = std::make_shared<const JsonValue>(std::move(*plan));
  if (memo) {
    const JsonValue* member = shared->find("plan");
    std::string plan_digest = member && member->is_text() ? member->as_text() : std::string();
    // The memo and the caller share one parsed plan, which is why it is const. A plan without a
    // "plan" text is kept with an empty digest.
    memo->keep(std::move(digest), plan_bytes->size(), runtime::KeptPlan{shared, std::move(plan_digest)}, false);
  }
  return shared;
}

}  // namespace

// Both texts are required: a plan of the right kind without a text `workflow.id` is refused too.
bool is_supported_plan(const JsonValue& plan) {
  const JsonValue* kind = plan.find("kind");
  const JsonValue* workflow = plan.find("workflow");
  const JsonValue* id = workflow ? workflow->find("id") : nullptr;
  return kind && kind->is_text() && kind->as_text() == "zu-graph-v1" && id && id->is_text();
}

// The log opened as the viewer opens every run file, with its size; it is then read in pieces, so a
// damaged log of gigabytes costs no more memory than one record.
runtime::IoResult<std::pair<core::UniqueFd, std::uint64_t>> open_events(const std::filesystem::path& folder) {
  auto file = open_run_file(folder, "events.jsonl");
  if (!file) return std::unexpected(std::move(file).error());
  struct stat st;
  // The size is asked of the open descriptor, not the path, so it belongs to the very file that
  // will be read.
  if (::fstat(file->get(), &st) != 0) return std::unexpected(IoError::os(std::error_code(errno, std::system_category())));
  return std::pair{std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}

runtime::IoResult<std::string> read_run_state(const std::filesystem::path& folder,
                                              const std::string* plan_digest) {
  auto opened = open_events(folder);
  if (!opened) {
    if (!opened.error().not_found()) return std::unexpected(std::move(opened).error());
    return std::string("planned");
  }
  // A view is enough here because run_state_after returns string literals, which outlive the event
  // being dropped. The last event that sets a state wins, so a `run_started` after a
  // `run_finished` gives "unfinished" again.
  std::string_view state = "planned";
  auto read = runtime::read_events_checked(opened->first.get(), opened->second, std::nullopt, [&](JsonValue&& event) {
    if (replayed_event(event, plan_digest) != ReplayedEvent::Counted) return;
    const JsonValue* name = event.find("event");
    if (!name || !name->is_text()) return;
    if (auto next = run_state_after(name->as_text(), event)) state = *next;
  });
  if (!read) return std::unexpected(IoError::os(read.error()));
  return std::string(state);
}

runtime::IoResult<RunDocument> open_run_folder(const std::filesystem::path& folder, runtime::PlanMemo* memo) {
  auto plan_read = read_plan(folder, memo);
  if (!plan_read) return std::unexpected(std::move(plan_read).error());
  const JsonValue* plan = plan_read->get();
  std::vector<std::string> warnings;
  auto opened = open_events(folder);
  if (!opened) {
    // Only the log's own absence means a run that has not started; a refused or unreadable log fails.
    if (!opened.error().not_found()) return std::unexpected(std::move(opened).error());
    return read_run(folder, *plan, {}, std::move(warnings));
  }
  const int fd = opened->first.get();
  const std::uint64_t size = opened->second;
  // pread leaves the file offset alone. An empty log has no tail to warn about, and a last byte
  // that cannot be read counts as unfinished.
  if (char last = '\n'; size > 0 && (::pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1 || last != '\n'))
    warnings.emplace_back(kUnfinishedTailWarning);
  // Each event is replayed as it is parsed and dropped: a long log never lives as a list of values.
  std::optional<runtime::EventsRead> read;
  // An event source returns nothing, so a read failure is carried out through this variable. It is
  // checked after the replay, and the partly built document is then discarded.
  std::optional<IoError> failed;
  auto replay = [&](const EventVisitor& visit) {
    (void)::lseek(fd, 0, SEEK_SET);
    auto walked = runtime::read_events_checked(fd, size, std::nullopt, [&](JsonValue&& event) { visit(event); });
    if (walked)
      read = *walked;
    else
      failed = IoError::os(walked.error());
  };
  RunDocument document = replay_run(folder, *plan, replay, {});
  if (failed) return std::unexpected(std::move(*failed));
  // Known only after the walk, so these warnings join the document late and its list has to be
  // sorted and made unique once more.
  if (read && read->ended_early) warnings.emplace_back(kUnreadableLineWarning);
  for (std::string& warning : warnings) document.warnings.push_back(std::move(warning));
  std::sort(document.warnings.begin(), document.warnings.end());
  document.warnings.erase(std::unique(document.warnings.begin(), document.warnings.end()), document.warnings.end());
  return document;
}

namespace {

// The notice of placed files that are not there, naming the first few of them by their places.
std::string unavailable_files_warning(const std::vector<std::string>& places) {
  constexpr std::size_t kNamed = 5;
  std::string names;
  // Seven places give the first five names followed by " and 2 more".
  for (std::size_t i = 0; i < places.size() && i < kNamed; ++i) names += (i ? ", " : "") + places[i];
  if (places.size() > kNamed) names += fmt::format(" and {} more", places.size() - kNamed);
  return fmt::format("{} Missing: {}.", kUnavailableFilesWarning, names);
}

}  // namespace

// Appends to `artifacts` without clearing it, so running it again on its own result would list
// each artifact twice.
RunDocument complete_artifacts(const std::filesystem::path& folder, RunDocument document) {
  const runtime::HashBuffer buffer;
  // A recorded input that the run never places (its bytes stay in the content store) is not missing.
  std::vector<std::string> missing;
  for (auto& [digest, entry] : document.artifact_index) {
    ViewArtifact artifact = entry.artifact;
    artifact.available = false;
    artifact.url.reset();
    // A reader told to give up checks no more files; what it answers is never read.
    if (core::stop_requested()) break;
    // Places are tried in recorded order and the first that verifies settles it. When none does,
    // only the first place is named in the warning.
    for (const std::string& path : entry.paths) {
      if (verify_artifact(folder, path, artifact, buffer)) {
        artifact.available = true;
        artifact.url = std::string(kArtifactUrlPrefix) + digest;
        break;
      }
    }
    if (!artifact.available && !entry.paths.empty()) missing.push_back(entry.paths.front());
    document.artifacts.push_back(std::move(artifact));
  }
  if (!missing.empty()) document.warnings.push_back(unavailable_files_warning(missing));
  std::sort(document.warnings.begin(), document.warnings.end());
  document.warnings.erase(std::unique(document.warnings.begin(), document.warnings.end()), document.warnings.end());
  return document;
}

// Works on a copy, so the caller's plan keeps its plain values. Only the members of `inputs` and
// of each instance's `with` are wrapped.
JsonValue wrap_plain_values(const JsonValue& plan) {
  JsonValue copy = plan;
  if (!copy.is_object()) return copy;
  auto& object = copy.as_object();
  if (auto it = object.find("inputs"); it != object.end()) wrap_members(it.value());
  if (auto it = object.find("instances"); it != object.end() && it->second.is_list())
    for (JsonValue& instance : it.value().as_list())
      if (instance.is_object())
        if (auto with = instance.as_object().find("with"); with != instance.as_object().end()) wrap_members(with.value());
  return copy;
}

// The events are already in memory, so no log is opened; the folder only supplies a run name when
// the events give none.
RunDocument read_export_run(const std::filesystem::path& folder, const JsonValue& plan,
                            const std::vector<JsonValue>& events) {
  return read_run(folder, wrap_plain_values(plan), events, {});
}

}  // namespace zu::viewer

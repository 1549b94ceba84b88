#pragma once
// What a resumed run takes from its log, and the reading of a folder ahead of its lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/named_thread.hpp"
#include "core/util/regular_file.hpp"
#include "core/value/value.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/protocol/finished_outputs.hpp"

namespace zu::runtime {

// What a resumed run takes from its log, gathered while the log is read so that no record is kept
// beside the others but the few the ledger and the run's start read again.
class RecordedRun {
 public:
  explicit RecordedRun(std::unique_ptr<const StoredFileLookup> lookup)
      : lookup_(std::move(lookup)), finished_([this](const core::JsonValue& encoded) {
          auto decoded = decode_event_value(encoded, *lookup_);
          return decoded ? std::optional<core::Value>(std::move(*decoded)) : std::nullopt;
        }) {}
  RecordedRun(const RecordedRun&) = delete;
  RecordedRun& operator=(const RecordedRun&) = delete;

  // The members the fold and the readers of the kept records look at; the rest of a line (a step's
  // declaration and values) is checked but never built.
  static constexpr std::string_view kReadMembers[] = {
      "event", "plan",          "id",         "identity", "outputs",    "facts",
      "path",  "name",          "created_at", "node_id",  "amount_usd", "charged_usd",
      "call",  "invocation_id", "attempt",    "resends",  "renewal"};
  static constexpr std::span<const std::string_view> kRead{kReadMembers};

  void fold(core::JsonValue&& record) {
    ++count;
    // The plan digest is not known while a folder is read ahead: the records must agree on one,
    // which the run compares with its own.
    const core::JsonValue* plan = record.find("plan");
    if (!plan || !plan->is_text())
      mixed_plans_ = true;
    else if (!plan_)
      plan_ = plan->as_text();
    else if (*plan_ != plan->as_text())
      mixed_plans_ = true;
    if (mixed_plans_) return;  // the folder is refused; nothing of it is restored
    step_folders->names.fold(record);
    const core::JsonValue* kind = record.find("event");
    if (!kind || !kind->is_text()) return finished_.fold(record);
    const std::string& name = kind->as_text();
    if (name == "node_finished") {
      const core::JsonValue* id = record.find("id");
      const core::JsonValue* path = record.find("path");
      if (id && id->is_text() && path && path->is_text()) finished_paths_.insert_or_assign(id->as_text(), path->as_text());
      return finished_.fold(std::move(record));  // nothing else reads it
    }
    finished_.fold(record);
    if (name == "node_started") {
      // The identity each instance's last `node_started` recorded, when it recorded one.
      const core::JsonValue* id = record.find("id");
      if (!id || !id->is_text()) return;
      const core::JsonValue* identity = record.find("identity");
      if (identity && identity->is_text())
        identities.insert_or_assign(id->as_text(), identity->as_text());
      else
        identities.erase(id->as_text());
    } else if (name == "run_started" || name == "budget_reserved" || name == "budget_settled") {
      kept.push_back(std::move(record));
    }
  }

  // The step path the last `node_finished` of an instance recorded, which names its step folder.
  const std::string* finished_path(const std::string& id) const {
    auto at = finished_paths_.find(id);
    return at == finished_paths_.end() ? nullptr : &at->second;
  }

  // Whether a record was made for another plan than `digest`.
  bool other_plan(std::string_view digest) const { return mixed_plans_ || (plan_ && *plan_ != digest); }

  // Puts every finished node's outputs and facts into the results; gives the ids put there.
  std::vector<std::string> restore_results(core::KnownResults& results) {
    std::vector<std::string> restored;
    restored.reserve(finished_.size());
    results.reserve(results.size() + finished_.size());
    std::move(finished_).drain([&](std::string&& id, FinishedNode<core::Value>&& node) {
      core::KnownResult result;
      result.outcome = core::ResultOutcome::Succeeded;
      result.outputs = std::move(node.outputs);
      result.facts = std::move(node.facts);
      results.insert_or_assign(id, std::move(result));
      restored.push_back(std::move(id));
    });
    return restored;
  }

  std::size_t count = 0;
  std::vector<core::JsonValue> kept;  // the run_started and budget records, in order
  std::unordered_map<std::string, std::string> identities;
  std::shared_ptr<RunStepFolders> step_folders = std::make_shared<RunStepFolders>();

 private:
  std::unique_ptr<const StoredFileLookup> lookup_;
  std::optional<std::string> plan_;
  bool mixed_plans_ = false;
  std::unordered_map<std::string, std::string> finished_paths_;
  FinishedOutputsFold<core::Value, std::function<std::optional<core::Value>(const core::JsonValue&)>>
      finished_;
};

// What a read ahead found: each part only if its file is as it was read.
struct FolderRead {
  std::optional<RunPlanRead> plan;
  std::unique_ptr<RecordedRun> recorded;  // of a log that needed no repair
};

// A folder's plan and log read on a thread of their own while the run plans: the run takes them
// once it holds the folder's lock, and only what is still as it was read.
class FolderReadAhead {
 public:
  // None when no thread could be started: the run then reads the folder itself.
  static std::shared_ptr<FolderReadAhead> start(std::filesystem::path folder);
  ~FolderReadAhead();
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // Waits for the reading to end.
  void wait();
  // After the wait, what it read of `folder`, if that is the folder it read.
  FolderRead take(const std::filesystem::path& folder);

 private:
  FolderReadAhead(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void read();

  const std::filesystem::path folder_;
  std::optional<core::NamedThread> thread_;
  FolderRead read_;
  std::optional<core::FileStamp> plan_stamp_, events_stamp_;
};

}  // namespace zu::runtime

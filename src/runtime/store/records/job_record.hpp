#pragma once
// Job records ("zu-job-record-v1"): the state of one long provider job, rewritten as the job moves
// from submitting through submitted to settled, listed and forgotten by the `jobs` verb. Unlike result
// and call records they stay writable, and reading one reports its faults instead of missing it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/store/records/record_frame.hpp"

namespace zu::runtime {

enum class JobState : unsigned char { Submitting, Submitted, Settled };

std::string_view job_state_text(JobState state);

struct JobRecord {
  std::string key;
  std::string capability;
  CallRoute route;
  core::JsonValue request;  // an object
  Take take;
  JobState state = JobState::Submitting;
  std::optional<core::JsonValue> handle;  // an object; none while submitting, present once submitted
  std::optional<std::string> note;        // only while submitting
};

ReadResult<JobRecord> read_job_record(core::JsonValue value);
core::JsonValue write_job_record(const JobRecord& record);
// Writes the record (writable) once it reads back, so no stored record breaks the state rules.
StoreResult<void> save_job_record(const Store& store, const JobRecord& record);
// The record under the key, nothing when there is no such file, JobUnreadable for anything else.
StoreResult<std::optional<JobRecord>> read_job_record_file(const Store& store, std::string_view key);
// One file of the jobs folder: its record, or why it is no readable record (JobUnreadable).
struct ListedJob {
  std::string key;
  StoreResult<JobRecord> record;
};
// Every job record file of the store by key, the unreadable ones with their faults, so that one corrupt
// file neither hides the others nor blocks its own removal; fails only when the folder cannot be read.
StoreResult<std::vector<ListedJob>> list_job_records(const Store& store);
// Removes the job record of the key; a missing one is not an error.
StoreResult<void> remove_record(const Store& store, std::string_view key);

// What the paid-call layer hands to long-job adapters: save, then remove, over one store.
class JobStoreOps {
 public:
  virtual ~JobStoreOps() = default;
  virtual StoreResult<void> save(const JobRecord& record) = 0;
  virtual StoreResult<void> remove(std::string_view key) = 0;
};

// JobStoreOps over a Store, which must outlive it.
class StoreJobOps final : public JobStoreOps {
 public:
  explicit StoreJobOps(const Store& store) : store_(store) {}
  StoreResult<void> save(const JobRecord& record) override { return save_job_record(store_, record); }
  StoreResult<void> remove(std::string_view key) override { return remove_record(store_, key); }

 private:
  const Store& store_;
};

}  // namespace zu::runtime

/*
 * Saves, reads, lists and removes job records, each a JSON file of the store found by its key.
 * Saving and reading both use the member table for the shape and then state_fault for the rules
 * that tie state, handle and note together. The listing collects keys from the folder's file names
 * and reads each through read_job_record_file, so it reports the same faults as a single read. A
 * missing file is an ordinary outcome: no record on a read, success on a removal.
 */
#include "runtime/store/records/job_record.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "runtime/store/read_whole.hpp"

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

namespace {

constexpr std::string_view kJobKind = "zu-job-record-v1";
constexpr std::string_view kJobLabel = "the job record";

// The default argument is evaluated at the call, so it takes errno as it stands there; nothing
// that may change errno should come between the failed call and this one.
std::error_code job_errno_code(int e = errno) { return {e, std::system_category()}; }

struct JobStateCodec {
  using value_type = JobState;
  // Compares with the texts job_state_text writes, so reading and writing share one spelling. A
  // new state must be added to this list too, or its records would be refused on save and on read.
  static std::optional<JobState> state_of(const JsonValue& v) {
    if (!v.is_text()) return std::nullopt;
    for (JobState state : {JobState::Submitting, JobState::Submitted, JobState::Settled})
      if (v.as_text() == job_state_text(state)) return state;
    return std::nullopt;
  }
  core::CheckResult check_at(const JsonValue& v, core::MemberPlace place) const {
    if (state_of(v)) return std::nullopt;
    return core::ReadError{fmt::format("the {} of {} is {}, not submitting, submitted or settled", place.member,
                                       place.record, short_json(v))};
  }
  // Dereferences without a test, so check_at must have accepted the value first.
  JobState take(JsonValue& v) const { return *state_of(v); }
  JsonValue put(JobState state) const { return JsonValue(job_state_text(state)); }
};

// The provider's handle of the job: an object, or null before it has one.
struct HandleCodec {
  using value_type = std::optional<JsonValue>;
  core::CheckResult check_at(const JsonValue& v, core::MemberPlace place) const {
    if (v.is_null() || v.is_object()) return std::nullopt;
    return core::ReadError{
        fmt::format("the {} of {} is {}, not an object or null", place.member, place.record, short_json(v))};
  }
  std::optional<JsonValue> take(JsonValue& v) const {
    if (v.is_null()) return std::nullopt;
    return std::move(v);
  }
  // An empty handle is written as null instead of being left out, since the table lists handle as
  // a plain member and only note as an optional one.
  JsonValue put(const std::optional<JsonValue>& handle) const { return handle ? *handle : JsonValue(nullptr); }
};

constexpr auto kJobRecord = core::labelled_record<JobRecord>(
    kJobLabel, core::tag_member("kind", kJobKind), core::member<&JobRecord::key>("key", DigestCodec{}),
    core::member<&JobRecord::capability>("capability", CapabilityCodec{}),
    core::member<&JobRecord::route>("route", kCallRoute), core::member<&JobRecord::request>("request", ObjectValueCodec{}),
    core::member<&JobRecord::take>("take", TakeCodec{}), core::member<&JobRecord::state>("state", JobStateCodec{}),
    core::member<&JobRecord::handle>("handle", HandleCodec{}),
    core::optional_member<&JobRecord::note>("note", StoreTextCodec{}));

// The rules of a job's state: a handle once submitted and not while submitting, a note only while
// submitting.
std::optional<std::string> state_fault(const JobRecord& record) {
  // The first fault found is the one reported: a submitted job with a note and no handle is
  // refused for the handle. A settled job passes with or without a handle, but not with a note.
  if (!record.handle && record.state == JobState::Submitted)
    return fmt::format("{} is submitted and has no handle", kJobLabel);
  if (record.handle && record.state == JobState::Submitting)
    return fmt::format("{} is submitting and already has a handle", kJobLabel);
  if (record.note && record.state != JobState::Submitting)
    return fmt::format("{} is {} and has a note", kJobLabel, job_state_text(record.state));
  return std::nullopt;
}

}  // namespace

std::string_view job_state_text(JobState state) {
  switch (state) {
    case JobState::Submitting: return "submitting";
    case JobState::Submitted: return "submitted";
    case JobState::Settled: return "settled";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "submitting";
}

ReadResult<JobRecord> read_job_record(JsonValue value) {
  ZU_TRY(record, read_store_record(kJobRecord, std::move(value)));
  // The table looks at members one by one, so the rules between members are checked after it, on
  // the finished record.
  if (auto fault = state_fault(record)) return std::unexpected(std::move(*fault));
  return record;
}

JsonValue write_job_record(const JobRecord& record) { return kJobRecord.put(record); }

StoreResult<void> save_job_record(const Store& store, const JobRecord& record) {
  ZU_TRY(path, record_path(RecordKind::Job, record.key));
  JsonValue json = write_job_record(record);
  if (core::CheckResult back = kJobRecord.check(json)) return std::unexpected(invalid_record(path, back->message));
  // The same rules as on reading; without them a save could leave a file that read_job_record then
  // refuses.
  if (auto fault = state_fault(record)) return std::unexpected(invalid_record(path, *fault));
  return write_record_file(store, path, json, false);
}

StoreResult<std::optional<JobRecord>> read_job_record_file(const Store& store, std::string_view key) {
  ZU_TRY(path, record_path(RecordKind::Job, key));
  auto bytes = read_whole_file(store.root() / path, kMaxRecordBytes);
  if (!bytes) {
    // Only a missing file means no record. A link, a folder or a file above kMaxRecordBytes
    // carries another code and is reported as unreadable.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<JobRecord>();
    return std::unexpected(StoreError::job_unreadable(key, core::io_error_text(bytes.error())));
  }
  if (!core::is_utf8(*bytes)) return std::unexpected(StoreError::job_unreadable(key, "it is not UTF-8 text"));
  auto json = core::parse_json(*bytes);
  if (!json) return std::unexpected(StoreError::job_unreadable(key, json.error().message));
  auto record = read_job_record(std::move(*json));
  if (!record) return std::unexpected(StoreError::job_unreadable(key, record.error()));
  // A file copied to another job's name parses well but holds the wrong job; without this
  // comparison it would be returned as the record of the key asked for.
  if (record->key != key)
    return std::unexpected(StoreError::job_unreadable(key, fmt::format("it holds the job {}", record->key)));
  return std::optional<JobRecord>(std::move(*record));
}

StoreResult<std::vector<ListedJob>> list_job_records(const Store& store) {
  const auto folder = store.root() / "jobs";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    // A store without a jobs folder simply has no jobs yet, so the list is empty.
    if (errno == ENOENT) return std::vector<ListedJob>{};
    return std::unexpected(StoreError::io("jobs", job_errno_code()));
  }
  std::vector<std::string> keys;
  std::error_code failure;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) failure = job_errno_code();
      break;
    }
    std::string_view name = e->d_name;
    // A record's file name is 64 characters of digest and the 5 of ".json", 69 in all. Other
    // names, "." and ".." among them, are passed over without a fault.
    if (name.size() != 69 || !name.ends_with(".json")) continue;
    std::string_view stem = name.substr(0, 64);
    // The stem points into the directory entry, which the next readdir may overwrite, so the key
    // is copied into a string of its own.
    if (core::is_digest(stem)) keys.emplace_back(stem);
  }
  ::closedir(dir);
  if (failure) return std::unexpected(StoreError::io("jobs", failure));
  // readdir promises no order; sorting gives the same listing for the same set of files.
  std::sort(keys.begin(), keys.end());
  std::vector<ListedJob> records;
  records.reserve(keys.size());
  for (std::string& key : keys) {
    auto record = read_job_record_file(store, key);
    // Three outcomes: a fault is listed with its key, a record is listed, and an empty result is
    // left out, because the file was removed between the scan and this read.
    if (!record) {
      records.push_back({std::move(key), std::unexpected(std::move(record.error()))});
    } else if (*record) {
      records.push_back({std::move(key), std::move(**record)});
    }
  }
  return records;
}

StoreResult<void> remove_record(const Store& store, std::string_view key) {
  ZU_TRY(path, record_path(RecordKind::Job, key));
  // The guard has to succeed before the file is touched; when it refuses, its error is returned
  // and nothing is removed.
  ZU_TRY_VOID(store.prune_guard());
  if (::unlink((store.root() / path).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(StoreError::io(path, job_errno_code()));
  return {};
}

}  // namespace zu::runtime

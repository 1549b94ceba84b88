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

std::unexpected<std::string> refuse_job(std::string message) { return std::unexpected(std::move(message)); }

std::error_code job_errno_code(int e = errno) { return {e, std::system_category()}; }

}  // namespace

std::string_view job_state_text(JobState state) {
  switch (state) {
    case JobState::Submitting: return "submitting";
    case JobState::Submitted: return "submitted";
    case JobState::Settled: return "settled";
  }
  return "submitting";
}

ReadResult<JobRecord> read_job_record(const JsonValue& value) {
  ZU_TRY(object, expect_object(value, kJobLabel));
  ZU_TRY_VOID(check_record_kind(*object, kJobKind, kJobLabel));
  ZU_TRY_VOID(check_members(*object, kJobLabel,
                            {"kind", "key", "capability", "route", "request", "take", "state", "handle"},
                            "note"));
  JobRecord record;
  const JsonValue& state = object->find("state")->second;
  const std::string_view state_text = state.is_text() ? std::string_view(state.as_text()) : std::string_view();
  if (state_text == "submitting")
    record.state = JobState::Submitting;
  else if (state_text == "submitted")
    record.state = JobState::Submitted;
  else if (state_text == "settled")
    record.state = JobState::Settled;
  else
    return refuse_job(fmt::format("the state of {} is {}, not submitting, submitted or settled", kJobLabel,
                                  short_json(state)));

  const JsonValue& handle = object->find("handle")->second;
  if (handle.is_null()) {
    if (record.state == JobState::Submitted)
      return refuse_job(fmt::format("{} is submitted and has no handle", kJobLabel));
  } else if (handle.is_object()) {
    if (record.state == JobState::Submitting)
      return refuse_job(fmt::format("{} is submitting and already has a handle", kJobLabel));
    record.handle = handle;
  } else {
    return refuse_job(
        fmt::format("the handle of {} is {}, not an object or null", kJobLabel, short_json(handle)));
  }

  if (auto note = object->find("note"); note != object->end()) {
    if (!note->second.is_text())
      return refuse_job(
          fmt::format("the note of {} is {}, not text", kJobLabel, json_type_name(note->second)));
    if (record.state != JobState::Submitting)
      return refuse_job(fmt::format("{} is {} and has a note", kJobLabel, job_state_text(record.state)));
    record.note = note->second.as_text();
  }
  ZU_TRY(key, read_digest_member(*object, "key", kJobLabel));
  record.key = std::move(key);
  ZU_TRY(capability, read_capability(*object, kJobLabel));
  record.capability = std::move(capability);
  ZU_TRY(route, read_call_route(object->find("route")->second));
  record.route = std::move(route);
  ZU_TRY(request, read_request(*object, kJobLabel));
  record.request = std::move(request);
  ZU_TRY(take, read_take(*object, kJobLabel));
  record.take = std::move(take);
  return record;
}

JsonValue write_job_record(const JobRecord& record) {
  JsonObject object;
  object.insert({"kind", kJobKind});
  object.insert({"key", record.key});
  object.insert({"capability", record.capability});
  object.insert({"route", write_call_route(record.route)});
  object.insert({"request", record.request});
  object.insert({"take", write_take(record.take)});
  object.insert({"state", job_state_text(record.state)});
  object.insert({"handle", record.handle ? *record.handle : JsonValue(nullptr)});
  if (record.note) object.insert({"note", *record.note});
  return object;
}

StoreResult<void> save_job_record(const Store& store, const JobRecord& record) {
  ZU_TRY(path, record_path(RecordKind::Job, record.key));
  JsonValue json = write_job_record(record);
  if (auto back = read_job_record(json); !back) return std::unexpected(invalid_record(path, back.error()));
  return write_record_file(store, path, json, false);
}

StoreResult<std::optional<JobRecord>> read_job_record_file(const Store& store, std::string_view key) {
  ZU_TRY(path, record_path(RecordKind::Job, key));
  auto bytes = read_whole_file(store.root() / path, kMaxRecordBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<JobRecord>();
    return std::unexpected(StoreError::job_unreadable(key, core::io_error_text(bytes.error())));
  }
  if (!core::is_utf8(*bytes)) return std::unexpected(StoreError::job_unreadable(key, "it is not UTF-8 text"));
  auto json = core::parse_json(*bytes);
  if (!json) return std::unexpected(StoreError::job_unreadable(key, json.error().message));
  auto record = read_job_record(*json);
  if (!record) return std::unexpected(StoreError::job_unreadable(key, record.error()));
  if (record->key != key)
    return std::unexpected(StoreError::job_unreadable(key, fmt::format("it holds the job {}", record->key)));
  return std::optional<JobRecord>(std::move(*record));
}

StoreResult<std::vector<ListedJob>> list_job_records(const Store& store) {
  const auto folder = store.root() / "jobs";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return std::vector<ListedJob>{};
    return std::unexpected(StoreError::io("jobs", job_errno_code()));
  }
  std::vector<std::string> keys;
  std::error_code failure;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) failure = job_errno_code();
      break;
    }
    std::string_view name = e->d_name;
    if (name.size() != 69 || !name.ends_with(".json")) continue;
    std::string_view stem = name.substr(0, 64);
    if (core::is_digest(stem)) keys.emplace_back(stem);
  }
  ::closedir(dir);
  if (failure) return std::unexpected(StoreError::io("jobs", failure));
  std::sort(keys.begin(), keys.end());
  std::vector<ListedJob> records;
  records.reserve(keys.size());
  for (std::string& key : keys) {
    auto record = read_job_record_file(store, key);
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
  ZU_TRY_VOID(store.prune_guard());
  if (::unlink((store.root() / path).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(StoreError::io(path, job_errno_code()));
  return {};
}

}  // namespace zu::runtime

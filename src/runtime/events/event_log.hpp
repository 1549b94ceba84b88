#pragma once
// The open event log of one invocation: `events.jsonl` of a run folder, appended one canonical JSON
// record per line under one mutex, shared by the run's tasks. A failed append is cut back to the last
// whole line; when even that fails the log is broken and refuses every later append. No record is
// synchronised to disk one by one: a killed process loses nothing the kernel holds, and the repair on
// resume cuts a torn last line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "runtime/events/event_kind.hpp"
#include "runtime/events/run_event.hpp"
#include "runtime/events/time_text.hpp"

namespace zu::runtime {

// Where the log's lines go. The open file is the program's one sink; tests hand in their own.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // The whole buffer at the end of the log, or a failure.
  virtual std::error_code write_all(std::string_view bytes) = 0;
  virtual std::error_code flush() = 0;
  // Cuts the log to `length` bytes.
  virtual std::error_code set_length(std::uint64_t length) = 0;
  // The bytes written so far on the disk (fdatasync). Called beside writes, without the log's lock; a
  // sink that keeps nothing on a disk has nothing to do.
  virtual std::error_code sync_data() { return {}; }
};

class EventLog {
 public:
  // `length` is the size of the log that is known to be whole lines.
  EventLog(std::unique_ptr<EventSink> sink, std::uint64_t length, std::string invocation_id, std::string plan);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const std::string& invocation_id() const { return invocation_id_; }
  const std::string& plan() const { return plan_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  WallTime started_at() const { return started_at_; }

  // Builds the record (the envelope, then `members` in their order; a member named like an envelope
  // member takes its place) and appends it as one line. Returns the record in build order.
  // Failures, class Io: the text that broke the log; "the {} event holds a value nested deeper than
  // 512 levels, which the record cannot hold" (the log stays usable); or the sink's own failure.
  core::Result<core::JsonValue> append(RunEventKind kind, core::JsonObject members);

  // The two halves of append, for writers that put the members in place themselves: a new record
  // holding the envelope (its offset taken now), and the writing of the finished record.
  core::JsonObject open_record(RunEventKind kind) const;
  core::Result<core::JsonValue> commit_record(RunEventKind kind, core::JsonObject record);

  // The lines appended so far made durable, for a record that must outlive a power cut before the
  // program acts on it (a budget hold before its provider is asked). Appends go on meanwhile.
  // Failure, class Io: the sink's reason.
  core::Result<void> sync_data();

  // The text of the first append that failed, whatever the cause.
  std::optional<std::string> first_append_error() const;
  // Bytes of the log known to be whole lines.
  std::uint64_t length() const;

 private:
  // Writes the line `write` makes of a record `depth` deep, or refuses it as commit_record words.
  core::Result<void> write_record(RunEventKind kind, std::size_t depth, const std::function<void(std::string&)>& write);

  const std::string invocation_id_;
  const std::string plan_;
  const std::chrono::steady_clock::time_point started_;
  const WallTime started_at_;

  mutable std::mutex mutex_;
  std::optional<std::string> broken_;
  std::optional<std::string> first_append_error_;
  std::unique_ptr<EventSink> sink_;
  std::uint64_t length_;
};

// Opens `path` for appending (created 0600 when missing, never truncated, never through a symbolic
// link) with `length` its size; the failure of the open or of reading the size.
std::expected<std::shared_ptr<EventLog>, std::error_code> open_event_log(const std::filesystem::path& path,
                                                                         std::string_view invocation_id,
                                                                         std::string_view plan);

// The record written for the event, as EventLog::append returns it.
core::Result<core::JsonValue> append_run_event(EventLog& log, const RunEvent& event);
// The same for an event handed over, whose parts move into the record.
core::Result<core::JsonValue> append_run_event(EventLog& log, RunEvent&& event);
// The first append failure of the log, read under its mutex.
std::optional<std::string> event_log_error(const EventLog& log);

}  // namespace zu::runtime

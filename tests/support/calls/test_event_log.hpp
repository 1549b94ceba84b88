#pragma once
// A run's event log for tests of the call layer: canonical JSON lines appended to a real file, made
// durable by `sync_data` (fdatasync), with a failure injected at a chosen append (by its number or by
// its event's name and occurrence) and the flushes counted. The lines read back as records for a
// ledger's rebuild.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/calls/call_event_log.hpp"

namespace zu::testing {

class TestEventLog final : public runtime::CallEventLog {
 public:
  // Appends to `path`, creating it; an existing log keeps its lines.
  explicit TestEventLog(std::filesystem::path path, std::string invocation_id = "0123456789abcdef");
  ~TestEventLog() override;

  core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) override;
  core::Result<void> sync_data() override;

  // The append (from 1) that fails, writing nothing; or the nth append of one event name.
  void fail_append(std::size_t number);
  void fail_event(std::string event, std::size_t occurrence = 1);
  void fail_sync(bool fail);

  std::size_t appends() const;
  std::size_t syncs() const;
  // The appends made, as names, and what was written when each flush came (lines so far).
  std::vector<std::string> names() const;
  std::vector<std::size_t> lines_at_syncs() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string invocation_id_;
  int fd_ = -1;
  mutable std::mutex m_;
  std::size_t attempts_ = 0;
  std::optional<std::size_t> fail_number_;
  std::optional<std::pair<std::string, std::size_t>> fail_event_;
  bool fail_sync_ = false;
  std::vector<std::string> names_;
  std::vector<std::size_t> lines_at_syncs_;
};

// The records of a log file, oldest first; a torn last line is left out.
std::vector<core::JsonValue> read_event_lines(const std::filesystem::path& path);
// The records of one event name.
std::vector<core::JsonValue> events_named(const std::vector<core::JsonValue>& records, std::string_view event);

}  // namespace zu::testing

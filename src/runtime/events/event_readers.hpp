#pragma once
// Reading a run's event log: the repair that cuts a torn last line when a run is resumed, the lenient
// reader of everything that only looks at a run, and two small readers over recorded records.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/events/time_text.hpp"

namespace zu::runtime {

// The longest line the readers take for a record. A longer one is not an event: the readers read a log
// in pieces and never hold more than one line of it.
inline constexpr std::size_t kMaxEventLineBytes = std::size_t{64} << 20;

struct RepairedEvents {
  std::vector<core::JsonValue> records;
  bool repaired = false;  // the file was cut after its last line feed
};

// Reads the log (a missing one is empty), cuts a torn last line off it, and reads every line strictly.
// Refusals: "cannot read events.jsonl: {}", "cannot repair events.jsonl: {}" (with io_error_text) and
// "events.jsonl line {} is not an event", lines counted from 1, blank ones included. The log is read
// and cut without following a symbolic link.
std::expected<RepairedEvents, std::string> repair_events(const std::filesystem::path& path);
// The same repair and reading with each record handed to `take` as its line is read, none kept, so a
// long log is never held whole; whether the file was cut. The records before a refused line have been
// handed when it is refused. With `kept`, a record holds only those top-level members (every line is
// still checked whole).
std::expected<bool, std::string> repair_events(
    const std::filesystem::path& path, const std::function<void(core::JsonValue&&)>& take,
    std::optional<std::span<const std::string_view>> kept = std::nullopt);
// That reading of a log that needs no repair, the file never written: false, nothing handed, when it
// is missing or ends in a torn line.
std::expected<bool, std::string> read_events_unrepaired(const std::filesystem::path& path,
                                                        const std::function<void(core::JsonValue&&)>& take,
                                                        std::span<const std::string_view> kept);

// The records of the log as far as the size it had when opened, up to its last line feed (a line being
// written is ignored), stopping without error at the first line that is not a UTF-8 JSON object. A
// missing log has no records; any other failure is returned.
std::expected<std::vector<core::JsonValue>, std::error_code> read_events(const std::filesystem::path& path);
// The same records handed to `take` one at a time, none kept; with `kept`, only those top-level members
// built (every line checked whole). The number handed.
std::expected<std::size_t, std::error_code> read_events_each(
    const std::filesystem::path& path, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take);
// The same over a log already opened, read from its offset up to the size it has now.
std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take);
// The same up to `size` bytes, the size of the log when the caller took its status.
std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take);
// The same for a reader that folds only some events: with `events` not empty, the records whose `event`
// cannot be one of them are checked, as every line is, but neither built nor handed over (the number
// returned counts the handed ones). Some records of other events may still be handed.
std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    std::span<const std::string_view> events, const std::function<void(core::JsonValue&&)>& take);

// The same, with the number of the complete line it stopped at because it is not a UTF-8 JSON object
// (counted from 1, blank lines included; 0 when it read to the end), for a reader that must not take
// the records before it for the whole log.
std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    std::span<const std::string_view> events, const std::function<void(core::JsonValue&&)>& take,
    std::size_t& refused_line);

// The same reading, which also tells whether it ended early: at a complete line that is not a record
// (or one longer than kMaxEventLineBytes) rather than at the end of the complete lines.
struct EventsRead {
  std::size_t handed = 0;
  bool ended_early = false;
};
std::expected<EventsRead, std::error_code> read_events_checked(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take);

// The same for a reader that must not show a false state: a complete line that is not a UTF-8 JSON
// object is refused as "line {} is not an event" (counted from 1, blank lines included), an I/O failure
// in io_error_text's words. Only text after the last line feed, a line being written, is left out.
std::expected<std::vector<core::JsonValue>, std::string> read_events_strictly(
    const std::filesystem::path& path);

// The lenient reading over bytes already read: the complete lines up to the last line feed, until the first
// one that is not a UTF-8 JSON object.
std::vector<core::JsonValue> read_event_bytes(std::string_view bytes);
// The same records handed to `take` one at a time, none kept; the number handed.
std::size_t read_event_bytes(std::string_view bytes, const std::function<void(core::JsonValue&&)>& take);
// The same records with only their top-level members named in `kept` (every line checked whole).
std::size_t read_event_members(std::string_view bytes, std::span<const std::string_view> kept,
                               const std::function<void(core::JsonValue&&)>& take);

struct RunStartedInfo {
  std::optional<std::string> name;
  std::string created_at;  // rfc3339_text
};

// From the first `run_started` record: its `name` when a text, and its `created_at` written again in
// UTC; the fallback's text when there is no such record or its time does not parse.
RunStartedInfo run_started_info(const std::vector<core::JsonValue>& records, WallTime fallback);
// The same from one record already known to be the first `run_started`.
RunStartedInfo run_started_info_of(const core::JsonValue& run_started, WallTime fallback);

// Run control's view of one invocation, as far as the fold below reads and sets it.
struct ControlView {
  std::optional<std::string> target_invocation_id;
  std::string recorded_state;  // "planned" or "unfinished" to begin with
  std::optional<core::JsonValue> terminal_record;
  bool cancel_requested = false;
};

// Folds the records that belong to the view's invocation (with no target: records without a text
// `invocation_id`): `run_finished` gives "succeeded" when its `ok` is true and "failed" otherwise,
// `run_cancelled` "cancelled", both keeping the record; `cancel_requested` sets the flag.
void fold_control_event(ControlView& view, const std::vector<core::JsonValue>& records);

}  // namespace zu::runtime

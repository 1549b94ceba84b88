#pragma once
// What a run folder itself records for local control, read before a client speaks to the owner and
// again while it waits: the plan identity of `plan.json` and the control events of `events.jsonl`
// (`run_started`, `run_finished`, `run_cancelled`, `cancel_requested`) folded for the invocation of the
// last `run_started`. Reads only, never follows a link to a record, and bounds every read and the
// memory it takes at any size of the log: the log is read backwards from its end only as far as that
// invocation's `run_started`, and again only past what was read before. Its first record, the lines
// of its last `kEventsCheckedTail` bytes and every line that may be a control event are read whole
// and checked; the lines between are only measured.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/observation/plan_file.hpp"

namespace zu::runtime {

inline constexpr std::size_t kPlanReadLimit = kMaxPlanBytes;
inline constexpr std::size_t kEventsCheckedTail = 1u << 20;
inline constexpr std::size_t kEventLineLimit = 4u << 20;
inline constexpr std::size_t kControlEventLimit = 65536;

struct ControlFailure {
  std::string code;  // "invalid_target" or "unsupported_version"
  std::string message;
  friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};

// How far the log was read: the file and the end of its last complete line.
struct EventsReadMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t end = 0;
  friend bool operator==(const EventsReadMark&, const EventsReadMark&) = default;
};

struct FolderControlView {
  std::filesystem::path canonical_folder;
  std::string folder_digest;  // SHA-256 of the canonical path's bytes
  std::string plan;
  ControlView fold;  // invocation, recorded state, terminal event, cancel seen
  EventsReadMark read;
};

struct ControlEvents {
  std::vector<core::JsonValue> events;  // in log order
  EventsReadMark read;
};

std::expected<FolderControlView, ControlFailure> read_control_view(const std::filesystem::path& folder);
// Reads the events again and folds them for the same invocation; false (the view unchanged) on failure.
bool refresh_control_view(FolderControlView& view);
// A regular file's bytes, examined without following a link and read from the same file; a missing file
// that may be missing is empty.
std::expected<std::string, ControlFailure> read_run_evidence(const std::filesystem::path& path, std::size_t limit,
                                                             bool may_be_missing);

}  // namespace zu::runtime

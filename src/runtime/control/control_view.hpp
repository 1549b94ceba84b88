#pragma once
// What a run folder itself records for local control, read before a client speaks to the owner and
// again while it waits: the plan identity of `plan.json` and the control events of `events.jsonl`
// (`run_started`, `run_finished`, `run_cancelled`, `cancel_requested`) folded for the invocation of the
// last `run_started`. Reads only, never follows a link to a record, and bounds every read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/events/event_readers.hpp"

namespace zu::runtime {

inline constexpr std::size_t kPlanReadLimit = 16u << 20;
inline constexpr std::size_t kEventsReadLimit = 64u << 20;
inline constexpr std::size_t kEventLineLimit = 4u << 20;
inline constexpr std::size_t kControlEventLimit = 65536;

struct ControlFailure {
  std::string code;  // "invalid_target" or "unsupported_version"
  std::string message;
  friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};

struct FolderControlView {
  std::filesystem::path canonical_folder;
  std::string folder_digest;  // SHA-256 of the canonical path's bytes
  std::string plan;
  ControlView fold;  // invocation, recorded state, terminal event, cancel seen
};

std::expected<FolderControlView, ControlFailure> read_control_view(const std::filesystem::path& folder);
// Reads the events again and folds them for the same invocation; false (the view unchanged) on failure.
bool refresh_control_view(FolderControlView& view);
std::expected<std::vector<core::JsonValue>, ControlFailure> read_control_events(const std::filesystem::path& canonical,
                                                                                std::string_view plan);
// A regular file's bytes, examined without following a link and read from the same file; a missing file
// that may be missing is empty.
std::expected<std::string, ControlFailure> read_run_evidence(const std::filesystem::path& path, std::size_t limit,
                                                             bool may_be_missing);

}  // namespace zu::runtime

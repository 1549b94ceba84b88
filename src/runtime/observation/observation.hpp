#pragma once
// Observation of a run folder from outside the run, finished or still written by another process:
// a snapshot, or the complete events after a cursor. Reads only, takes no lock, keeps no state between
// calls of its own (the cursor carries it; a caller may lend a plan memo); each call sees the log as
// far as its size when the call began, counts only lines ended by a line feed, and re-hashes the
// acknowledged prefix so that a log cut back or rewritten below a cursor is reported as `run_changed`
// instead of being misread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/observation/cursor.hpp"
#include "runtime/observation/event_prefix.hpp"
#include "runtime/observation/observation_documents.hpp"
#include "runtime/observation/plan_memo.hpp"

namespace zu::runtime {

inline constexpr std::uint64_t kObservationLimitMax = 1024;

// The batch after `after` (from the log's start without one), at most `limit` (1 to 1024) events. A
// memo lets a caller that reads the same folders again and again skip re-reading an unchanged plan.
std::expected<EventBatch, ObservationError> observe_run(const std::filesystem::path& folder,
                                                        std::optional<std::string_view> after, std::uint64_t limit,
                                                        PlanMemo* memo = nullptr);
std::expected<RunSnapshot, ObservationError> snapshot_run(const std::filesystem::path& folder,
                                                          PlanMemo* memo = nullptr);

struct ObservedRun {
  std::shared_ptr<const core::JsonValue> plan;
  std::string plan_digest;
  std::string scope;
  core::UniqueFd events;  // absent when the run has no events.jsonl yet
};

struct ReadBatch {
  std::vector<core::JsonValue> events;
  bool has_more = false;
};

// SHA-256 over "zu-observation-scope-v1", a zero byte, the device and inode (little-endian u64) and the
// plan's canonical text.
std::string observation_scope(std::uint64_t device, std::uint64_t inode, const core::JsonValue& plan);

}  // namespace zu::runtime

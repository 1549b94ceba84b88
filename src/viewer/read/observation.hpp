#pragma once
// The observation documents the viewer writes (snapshot, event batch, error), the query of the events
// route, and the one thing the whole-run readers need of the run driver: a way to take a snapshot.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace zu::viewer {

struct ObservationError {
  std::string code;
  std::string message;
};

// A run folder at one prefix of its log: the cursor after it, the plan and that prefix's events.
struct RunSnapshotData {
  std::string cursor;
  core::JsonValue plan;
  std::vector<core::JsonValue> events;
};

struct EventBatchData {
  std::string cursor;
  std::vector<core::JsonValue> events;
  bool has_more = false;
};

// Takes the observation snapshot of a canonical run folder (the run driver's snapshot).
using TakeRunSnapshot =
    std::function<std::expected<RunSnapshotData, ObservationError>(const std::filesystem::path& folder)>;

core::JsonValue run_snapshot_to_value(const RunSnapshotData& snapshot);
core::JsonValue event_batch_to_value(const EventBatchData& batch);
core::JsonValue observation_error_to_value(const ObservationError& error);

struct ObservationQuery {
  std::optional<std::string> after;
  std::optional<std::string> limit;
};
// From the URL query's pairs in order; none when `after` or `limit` is named twice.
std::optional<ObservationQuery> read_observation_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zu::viewer

#pragma once
// The observation documents of a run folder: a snapshot (plan, every complete event, a cursor
// acknowledging them), an event batch after a cursor, and the error either call may answer instead.
// Shared by the observe verb and the viewer's API, which serve them as they stand.

#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::runtime {

struct ObservationError {
  std::string code;
  std::string message;  // a full sentence
  friend bool operator==(const ObservationError&, const ObservationError&) = default;
};

struct RunSnapshot {
  std::string cursor;
  core::JsonValue plan;
  std::vector<core::JsonValue> events;
};

struct EventBatch {
  std::string cursor;
  std::vector<core::JsonValue> events;
  bool has_more = false;
};

// "zu-run-snapshot-v1", "zu-run-event-batch-v1" and "zu-run-observation-error-v1", members in order.
core::JsonValue run_snapshot_to_value(const RunSnapshot& snapshot);
core::JsonValue event_batch_to_value(const EventBatch& batch);
core::JsonValue observation_error_to_value(const ObservationError& error);

}  // namespace zu::runtime

#pragma once
// The observation documents of a run folder: a snapshot (plan, every complete event, a cursor
// acknowledging them), an event batch after a cursor, and the error either call may answer instead.
// Shared by the observe verb and the viewer's API, which serve them as they stand.

#include <memory>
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
  std::shared_ptr<const core::JsonValue> plan;  // never null; shared with a plan memo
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
// The same two documents' compact text appended to `out`, without building them as values; the
// snapshot's members only, so a caller can add its own before the closing brace.
void write_run_snapshot_members(std::string& out, const RunSnapshot& snapshot);
void write_event_batch(std::string& out, const EventBatch& batch);

}  // namespace zu::runtime

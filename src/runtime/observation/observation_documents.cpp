#include "runtime/observation/observation_documents.hpp"

namespace zu::runtime {

namespace {

core::JsonValue events_list(const std::vector<core::JsonValue>& events) {
  return core::JsonList(events.begin(), events.end());
}

}  // namespace

core::JsonValue run_snapshot_to_value(const RunSnapshot& snapshot) {
  core::JsonObject o;
  o.emplace("kind", "zu-run-snapshot-v1");
  o.emplace("cursor", snapshot.cursor);
  o.emplace("plan", snapshot.plan);
  o.emplace("events", events_list(snapshot.events));
  return o;
}

core::JsonValue event_batch_to_value(const EventBatch& batch) {
  core::JsonObject o;
  o.emplace("kind", "zu-run-event-batch-v1");
  o.emplace("cursor", batch.cursor);
  o.emplace("events", events_list(batch.events));
  o.emplace("has_more", batch.has_more);
  return o;
}

core::JsonValue observation_error_to_value(const ObservationError& error) {
  core::JsonObject o;
  o.emplace("kind", "zu-run-observation-error-v1");
  o.emplace("code", error.code);
  o.emplace("message", error.message);
  return o;
}

}  // namespace zu::runtime

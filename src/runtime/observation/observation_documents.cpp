/*
 * Renders the observation documents as JSON values and, for the snapshot and the batch, also as
 * text appended straight to a buffer. The two forms spell out the same members in the same order,
 * so a change to one has to be made in the other.
 */
#include "runtime/observation/observation_documents.hpp"

namespace zu::runtime {

namespace {

core::JsonValue events_list(const std::vector<core::JsonValue>& events) {
  return core::JsonList(events.begin(), events.end());
}

void write_events(std::string& out, const std::vector<core::JsonValue>& events) {
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    core::write_compact(out, events[i]);
  }
  out += ']';
}

}  // namespace

void write_run_snapshot_members(std::string& out, const RunSnapshot& snapshot) {
  // Starts without a brace or comma; the caller supplies both braces and any separator.
  out += R"("kind":"zu-run-snapshot-v1","cursor":)";
  core::write_canonical_string(out, snapshot.cursor);
  out += R"(,"plan":)";
  // Dereferenced without a test, so the snapshot must hold a plan.
  core::write_compact(out, *snapshot.plan);
  out += R"(,"events":)";
  write_events(out, snapshot.events);
}

void write_event_batch(std::string& out, const EventBatch& batch) {
  out += R"({"kind":"zu-run-event-batch-v1","cursor":)";
  core::write_canonical_string(out, batch.cursor);
  out += R"(,"events":)";
  write_events(out, batch.events);
  // The closing brace is part of both literals.
  out += batch.has_more ? R"(,"has_more":true})" : R"(,"has_more":false})";
}

core::JsonValue run_snapshot_to_value(const RunSnapshot& snapshot) {
  core::JsonObject o;
  o.emplace("kind", "zu-run-snapshot-v1");
  o.emplace("cursor", snapshot.cursor);
  // The plan is shared and const, so the value gets a copy.
  o.emplace("plan", *snapshot.plan);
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

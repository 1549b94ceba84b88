/*
 * Builds one run event from the call's stored ids and appends it; without an event sink, nothing
 * happens. The append result is deliberately discarded.
 */
#include "runtime/calls/pacing_observer.hpp"

namespace zu::runtime {

void CallPacingObserver::append(std::string_view event) const {
  if (!services_.events) return;
  core::JsonObject fields;
  fields.insert({"id", core::JsonValue(instance_id_)});
  fields.insert({"capability", core::JsonValue(capability_)});
  fields.insert({"route", core::JsonValue(route_)});
  fields.insert({"call", core::JsonValue(key_)});
  (void)services_.events->append_run_event(event, fields);
}

}  // namespace zu::runtime

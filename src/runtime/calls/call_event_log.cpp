/*
 * Lets the call layer append to the run's event log by event name: the name is resolved to its
 * kind first, then the append or flush goes to the log and its result comes back unchanged.
 */
#include "runtime/calls/call_event_log.hpp"

#include <fmt/format.h>

#include "runtime/events/event_log.hpp"

namespace zu::runtime {

namespace {

class RunLogForCalls final : public CallEventLog {
 public:
  explicit RunLogForCalls(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) override {
    auto kind = run_event_kind_from_name(event);
    if (!kind) return core::fail(core::ErrorClass::Io, fmt::format("{} is not a kind of run event", event));
    return log_->append(*kind, fields);
  }
  core::Result<void> sync_data() override { return log_->sync_data(); }

 private:
  // Shared ownership keeps the log alive as long as this view of it.
  std::shared_ptr<EventLog> log_;
};

}  // namespace

std::shared_ptr<CallEventLog> call_event_log(std::shared_ptr<EventLog> log) {
  return std::make_shared<RunLogForCalls>(std::move(log));
}

}  // namespace zu::runtime

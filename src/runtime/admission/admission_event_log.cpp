/*
 * Adapts the run's shared EventLog to the interface admission appends through. The event name is
 * turned into its kind first, and the log's own result, a record or an error, goes back to the
 * caller unchanged.
 */
#include "runtime/admission/admission_event_log.hpp"

#include <fmt/format.h>

namespace zu::runtime {

namespace {

class LogForAdmission final : public AdmissionEventLog {
 public:
  explicit LogForAdmission(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) override {
    auto kind = run_event_kind_from_name(event);
    if (!kind) return core::fail(core::ErrorClass::Io, fmt::format("{} is not a kind of run event", event));
    return log_->append(*kind, fields);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace

std::shared_ptr<AdmissionEventLog> admission_event_log(std::shared_ptr<EventLog> log) {
  return std::make_shared<LogForAdmission>(std::move(log));
}

}  // namespace zu::runtime

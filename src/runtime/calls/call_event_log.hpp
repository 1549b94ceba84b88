#pragma once
// The run's event log as the call layer sees it: the one append that run admission and the budget
// ledger also use, and a flush of the data written so far to the disk. The flush follows each hold's
// `budget_reserved` before the provider is asked, so a power cut cannot leave a run that spent more
// than its log says it held. `call_event_log` lays it over the run's event log.

#include <memory>

#include "core/error/error_record.hpp"
#include "runtime/admission/run_admission.hpp"
#include "runtime/budget/ledger_event_log.hpp"

namespace zu::runtime {

class CallEventLog : public AdmissionEventLog, public LedgerEventLog {
 public:
  // One operation serves both views.
  core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) override = 0;
  // The log's data on the disk (fdatasync); a failure is the log's to word.
  virtual core::Result<void> sync_data() = 0;
};

class EventLog;

// The invocation's event log in this shape; a name that is no kind of run event is refused without
// touching the log.
std::shared_ptr<CallEventLog> call_event_log(std::shared_ptr<EventLog> log);

}  // namespace zu::runtime

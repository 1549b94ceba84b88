#pragma once
// The run's event log as run admission writes to it: the cancel and terminal records go through the
// invocation's shared EventLog.

#include <memory>

#include "runtime/admission/run_admission.hpp"
#include "runtime/events/event_log.hpp"

namespace zu::runtime {

// An unknown kind name is refused without touching the log.
std::shared_ptr<AdmissionEventLog> admission_event_log(std::shared_ptr<EventLog> log);

}  // namespace zu::runtime

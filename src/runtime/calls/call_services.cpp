/*
 * Builds the call state shared by all engine calls of one invocation, and releases the work lock
 * held under the invocation's name when the last owner lets that state go. Planning uses the same
 * builder, with no ledger or event log and a prefixed name.
 */
#include "runtime/calls/call_services.hpp"

#include "runtime/store/work_lock.hpp"

namespace zu::runtime {

// The test covers services that were default-constructed and never given an engine or a store.
CallServices::~CallServices() {
  if (engine && engine->store) release_work_lock(*engine->store, name);
}

std::shared_ptr<CallServices> new_call_services(std::shared_ptr<const CallEngine> engine,
                                                std::shared_ptr<BudgetLedger> ledger,
                                                std::shared_ptr<CallEventLog> events, std::string invocation_id,
                                                StopSignal stop, std::shared_ptr<const CallClock> clock) {
  auto services = std::make_shared<CallServices>();
  services->name = std::move(invocation_id);
  services->engine = std::move(engine);
  // Pacing and admission are made from `clock`, `stop` and `events` before the lines below move
  // those away; later they would receive emptied pointers.
  services->pacing = new_pacing_table(clock);
  services->admission = RunAdmission::create(stop, events);
  services->stop = std::move(stop);
  services->ledger = std::move(ledger);
  services->events = std::move(events);
  services->clock = std::move(clock);
  return services;
}

std::shared_ptr<CallServices> new_planning_call_services(std::shared_ptr<const CallEngine> engine,
                                                         std::string_view invocation_id,
                                                         std::shared_ptr<const CallClock> clock) {
  return new_call_services(std::move(engine), nullptr, nullptr, "plan-" + std::string(invocation_id), StopSignal(),
                           std::move(clock));
}

}  // namespace zu::runtime

#pragma once
// The one shared record through which every engine call of a run reaches the run's call state: the
// engine's side of calls, pacing with the calls in flight, the stop signal, run admission, the budget
// ledger, the event log, the clock, and the counter that numbers holds and project-node attempts.
// Read-only once made, but for the counter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/admission/run_admission.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/budget/budget_ledger.hpp"
#include "runtime/calls/adapter_registry.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_event_log.hpp"
#include "runtime/calls/call_hooks.hpp"
#include "runtime/calls/pacing.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// What the engine lends the call layer.
struct CallEngine {
  std::shared_ptr<const Store> store;
  std::shared_ptr<const AdapterRegistry> registry;
  std::shared_ptr<CallStandIn> stand_in;  // a stand-in run's answerer, else none
  bool live = false;
  CallHooks hooks;
};

struct CallServices {
  CallServices() = default;
  CallServices(const CallServices&) = delete;
  CallServices& operator=(const CallServices&) = delete;
  // The invocation's work ends with its services: the work name its steps claimed is let go.
  ~CallServices();

  std::string name;  // the invocation id, or "plan-" and one for planning
  std::shared_ptr<const CallEngine> engine;
  std::shared_ptr<PacingTable> pacing;
  StopSignal stop;
  std::shared_ptr<RunAdmission> admission;
  std::shared_ptr<BudgetLedger> ledger;   // none for planning
  std::shared_ptr<CallEventLog> events;   // none for planning
  std::shared_ptr<const CallClock> clock;
  mutable std::atomic<std::uint64_t> hold_counter{0};

  const Store& store() const { return *engine->store; }
  const std::shared_ptr<FlightTable>& flights() const { return pacing->flights(); }
  const std::shared_ptr<OpenCallCounter>& open_calls() const { return pacing->flights()->open_calls(); }
  // The next value of the counter, from 1.
  std::uint64_t next_hold_number() const { return hold_counter.fetch_add(1) + 1; }
};

// A run's services: fresh pacing with its calls in flight, and run admission over the stop signal and
// the event log.
std::shared_ptr<CallServices> new_call_services(std::shared_ptr<const CallEngine> engine,
                                                std::shared_ptr<BudgetLedger> ledger,
                                                std::shared_ptr<CallEventLog> events, std::string invocation_id,
                                                StopSignal stop, std::shared_ptr<const CallClock> clock);

// Blocks the driver's thread (never a worker of `executor`'s runtime) until the run's open-call counter
// changes once after the call, or can no longer change.
inline void wait_open_calls_changed(const CallServices& services, const boost::asio::any_io_executor& executor) {
  wait_open_calls_changed(services.open_calls(), executor);
}

// Planning's own services: a new stop signal, no ledger and no event log; the name is "plan-" and the
// invocation id given (a new one, from the event log's maker of ids).
std::shared_ptr<CallServices> new_planning_call_services(std::shared_ptr<const CallEngine> engine,
                                                         std::string_view invocation_id,
                                                         std::shared_ptr<const CallClock> clock);

}  // namespace zu::runtime

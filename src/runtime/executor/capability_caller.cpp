/*
 * Carries one paid call as a task: capability_call_task moves the node's request and handles into
 * the given CapabilityCaller, awaits the outcome and passes it on, while a scope guard gives back
 * the spawner's count. DispatchingCaller forwards the same arguments to the call layer.
 */
#include "runtime/executor/capability_caller.hpp"

#include "runtime/calls/dispatch.hpp"

namespace zu::runtime {

namespace {

class DispatchingCaller final : public CapabilityCaller {
 public:
  boost::asio::awaitable<CallOutcome> call(core::JsonValue request, std::shared_ptr<const CallServices> services,
                                           std::shared_ptr<const StepCallContext> context,
                                           std::shared_ptr<StepCallTally> tally,
                                           std::shared_ptr<RunFileTable> run_files, std::string capability) override {
    auto dispatched = dispatch_capability_request(std::move(request), std::move(services), std::move(context),
                                                  std::move(tally), std::move(run_files), std::move(capability));
    co_return co_await std::move(dispatched);
  }
};

// Counts the spawner's one open call down when the task's frame goes, whatever ends it.
struct OpenCallRelease {
  std::shared_ptr<OpenCallCounter> counter;
  OpenCallRelease(std::shared_ptr<OpenCallCounter> c) : counter(std::move(c)) {}
  // Deleting the move also rules out copying, so one guard stands for one count and cannot drop it
  // twice.
  OpenCallRelease(OpenCallRelease&&) = delete;
  ~OpenCallRelease() {
    if (counter) counter->drop();
  }
};

}  // namespace

std::shared_ptr<CapabilityCaller> dispatching_capability_caller() { return std::make_shared<DispatchingCaller>(); }

boost::asio::awaitable<CallOutcome> capability_call_task(std::shared_ptr<CapabilityCaller> caller,
                                                         NodeCapabilityCall call,
                                                         std::shared_ptr<OpenCallCounter> open_calls) {
  // Declared before the other locals, so it is destroyed after them and the count drops last.
  OpenCallRelease release(std::move(open_calls));
  CallOutcome outcome;
  {
    // The inner block ends held and made before co_return, so the request and shared handles are
    // let go while the call still counts as open.
    NodeCapabilityCall held = std::move(call);
    auto made = caller->call(std::move(held.request), std::move(held.services), std::move(held.context),
                             std::move(held.tally), std::move(held.run_files), std::move(held.capability));
    outcome = co_await std::move(made);
  }
  co_return outcome;
}

}  // namespace zu::runtime

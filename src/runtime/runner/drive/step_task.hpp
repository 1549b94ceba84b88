#pragma once
// The two kinds of task that run beside the main loop on the engine runtime. A step task carries one
// admitted step: its work spawned apart and awaited, a crash of that work turned into a failure that
// stops the run, exactly one report sent, then the admission given back. The signal watcher turns the
// first SIGINT or SIGTERM of a run into a cancel once the run is armed, and always says it ended.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/admission/run_admission.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/runner/drive/run_channel.hpp"

namespace zu::runtime {

// The work of one step: `RunSteps::work`, the step's dispatch unless a test replaces it.
using StepWork = std::function<boost::asio::awaitable<StepReport>(StepTask)>;

boost::asio::awaitable<void> run_step_task(StepTask task, StepWork work, AdmissionGuard guard, RunChannelSender sender);

// Where the first SIGINT or SIGTERM comes from. The real one listens from its creation, so a signal
// that arrives before the wait begins is not lost.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // True when a signal arrived, false when listening failed. Cancelled when its wait is dropped.
  virtual boost::asio::awaitable<bool> wait_for_interrupt() = 0;
};

// SIGINT and SIGTERM on an Asio signal set of the executor, registered here (on the caller's thread);
// SIGINT alone when SIGTERM cannot be registered.
std::shared_ptr<InterruptSource> process_interrupts(const boost::asio::any_io_executor& executor);

// The slot `drive_run` puts the run's admission into when it arms signal cancellation.
using ArmingSlot = WatchSender<std::shared_ptr<RunAdmission>>;

struct SignalWatcher {
  std::shared_ptr<InterruptSource> interrupts;
  WatchReceiver<std::shared_ptr<RunAdmission>> arming;
  StopSignal run_stop;
  StopSignal abort;  // raised by the driver after the main loop
  RunChannelSender sender;
  CancelSource source = CancelSource::Signal;
};

boost::asio::awaitable<void> signal_watcher(SignalWatcher watcher);

// The source a signal's cancel records: `sdk` when VELTO_ZU_CANCEL_SOURCE is exactly "sdk".
CancelSource signal_cancel_source(const char* value);

}  // namespace zu::runtime

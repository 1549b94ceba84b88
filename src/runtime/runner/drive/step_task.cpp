/*
 * Carries a step's work and the process's signals to the main loop as messages on the run channel.
 * A step's work is awaited as a separate task, and one report goes out whether it returned or
 * broke. The watcher waits in two stages, first for an interrupt and then for an admission to
 * cancel, and the abort signal can cut either stage short.
 */
#include "runtime/runner/drive/step_task.hpp"

#include <csignal>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/race.hpp"
#include "runtime/async/task.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

struct HasAdmission {
  bool operator()(const std::shared_ptr<RunAdmission>& a) const { return a != nullptr; }
};

class SignalSetInterrupts final : public InterruptSource {
 public:
  explicit SignalSetInterrupts(const asio::any_io_executor& executor) : set_(executor) {
    boost::system::error_code failure;
    set_.add(SIGINT, failure);
    // Read before `failure` is reused for SIGTERM, so only a failed SIGINT registration turns
    // listening off.
    listening_ = !failure;
    set_.add(SIGTERM, failure);  // without it, SIGINT alone
  }

  asio::awaitable<bool> wait_for_interrupt() override {
    if (!listening_) co_return false;
    auto [failure, signal] = co_await set_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    co_return !failure;
  }

 private:
  asio::signal_set set_;
  bool listening_ = false;
};

// "the engine failed while running <id>": the failure, and the run's stop reason, of a step whose work
// ended without a report.
std::string engine_failed_text(std::string_view id) { return "the engine failed while running " + std::string(id); }

}  // namespace

asio::awaitable<void> run_step_task(StepTask task, StepWork work, AdmissionGuard guard, RunChannelSender sender) {
  std::string id = task.context->id;
  auto executor = co_await asio::this_coro::executor;
  // The lambda is not mutable, so the task sits behind a shared_ptr to be movable out of it. That
  // move leaves the task empty, so the body can serve one call only.
  auto body = [work = std::move(work), t = std::make_shared<StepTask>(std::move(task))]() { return work(std::move(*t)); };
  TaskHandle<StepReport> handle = spawn_task(executor, std::move(body));
  TaskResult<StepReport> ended = co_await std::move(handle);
  RunMessage message;
  if (ended) {
    message.report = std::move(*ended);
  } else {
    std::string text = engine_failed_text(id);
    message.report = StepReport{id, new_step_failure(text), text, false};
  }
  sender.send(std::move(message));
  // A parameter lives as long as the coroutine frame, a local only until the body ends. Moving the
  // guard here ties it to the body's end, after the report is sent and the sender dropped.
  AdmissionGuard released = std::move(guard);
  (void)released;
  sender.reset();
}

std::shared_ptr<InterruptSource> process_interrupts(const asio::any_io_executor& executor) {
  return std::make_shared<SignalSetInterrupts>(executor);
}

asio::awaitable<void> signal_watcher(SignalWatcher w) {
  auto interrupted = w.interrupts->wait_for_interrupt();
  auto stopped = wait_stopped(w.run_stop);
  auto aborted = wait_stopped(w.abort);
  auto first = co_await race(RaceOrder::Fixed, std::move(aborted), std::move(stopped), std::move(interrupted));
  // Index 2 is the interrupt; its value is false when listening failed, and then no cancel is
  // requested.
  if (first.index() == 2 && std::get<2>(first)) {
    auto armed = watch_until(w.arming, HasAdmission{});
    auto abort_again = wait_stopped(w.abort);
    auto slot = co_await race(RaceOrder::Fixed, std::move(abort_again), std::move(armed));
    // False here means the arming slot's owner went away before an admission was put in.
    if (slot.index() == 1 && std::get<1>(slot)) {
      std::shared_ptr<RunAdmission> admission = w.arming.borrow();
      if (admission) (void)admission->request_cancel(w.source);
    }
  }
  w.sender.send(RunMessage{RunMessage::Code::WatcherEnded, std::nullopt});
}

CancelSource signal_cancel_source(const char* value) {
  // The null test must come first, since a string_view cannot be built from null. Null, "" and
  // "SDK" all give Signal.
  return value && std::string_view(value) == "sdk" ? CancelSource::Sdk : CancelSource::Signal;
}

}  // namespace zu::runtime

#include "runtime/stand_in/stand_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/text/base64.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/borrowed.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/watch_flag.hpp"
#include "runtime/host/wording.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kExited = "the stand-in answerer exited";
constexpr std::string_view kUnreadable = "the stand-in answered something ZU cannot read: ";

// Unwraps the result layer by layer: the task itself, the host's error, the decoding of the value,
// then decline or answer. The first layer that fails decides the outcome.
StandInOutcome outcome_of(TaskResult<HostOutcome> task, const StopSignal& stop) {
  if (!task) return StandInAnswerFailed{std::string(kExited)};
  HostOutcome& outcome = *task;
  if (!outcome) {
    return std::visit(
        [&](auto& e) -> StandInOutcome {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, HostClosed>) {
            return StandInAnswerFailed{std::string(kExited)};
          } else if constexpr (std::is_same_v<E, HostFailed>) {
            return StandInAnswerFailed{std::string(kUnreadable) + e.text};
          } else {
            if (e.code == error_code_value(ErrorCode::capability_refused)) return StandInRefused{std::move(e.message)};
            if (e.code == error_code_value(ErrorCode::call_failed)) return StandInCallFailed{std::move(e.message)};
            // A cancelled error counts as stopped only if this side raised the stop. Otherwise it
            // falls through and becomes an answer failure.
            if (e.code == error_code_value(ErrorCode::cancelled) && stop.raised()) return StandInStopped{};
            return StandInAnswerFailed{"the stand-in failed: " + e.message};
          }
        },
        outcome.error());
  }
  auto read = stand_in_answer_result_from_value(std::move(*outcome));
  if (!read) return StandInAnswerFailed{std::string(kUnreadable) + humanize_json_error(read.error())};
  if (std::holds_alternative<StandInDecline>(*read)) return StandInDeclined{};
  StandInAnswer& wire = std::get<StandInAnswer>(*read);
  StandInAnswered answered;
  for (auto& [name, file] : wire.files) {
    // One undecodable file discards the whole answer. For a file named "out" the text ends in
    // "files.out: its bytes are not base64 with padding".
    auto bytes = core::decode_base64(file.base64);
    if (!bytes)
      return StandInAnswerFailed{std::string(kUnreadable) + "files." + name + ": its bytes are not base64 with padding"};
    answered.files.emplace(name, StandInAnswerFile{std::move(*bytes), std::move(file.kind)});
  }
  answered.data = std::move(wire.data);
  return answered;
}

}  // namespace

namespace detail {

struct StandInState {
  HostConnection connection;
  AsyncMutex slot_lock;  // held by the watcher while the stand-in runs, taken by shut_down after closing
  std::optional<HostProcess> process;
  StopSignal closing;  // raised when shut_down begins: an end is expected from then on
  WatchFlag exited;    // raised by the watcher when the stand-in ended on its own
  // Starts true and is only ever set to false, so one unverified stop stays on record through
  // later shutdowns.
  std::atomic<bool> cleanup_verified{true};
  StandInLimits limits;
};

}  // namespace detail

namespace {

using detail::StandInState;

asio::awaitable<void> watch_end(std::shared_ptr<StandInState> s) {
  AsyncLock held = co_await s->slot_lock.lock();
  HostConnection connection = s->connection;
  // Without a process, the closing of the connection is the only sign of an end.
  if (!s->process) {
    (void)co_await wait_until_closed(connection);
    co_return;
  }
  auto first = co_await race(RaceOrder::Fixed, wait_until_closed(connection), s->process->wait_for_host_exit());
  if (first.index() == 0) co_return;
  // The process is gone but its stream is still open. The stream gets `exit_grace`, 5 seconds by
  // default, to end by itself before the connection is ended here.
  auto late = co_await race(RaceOrder::Fixed, wait_until_closed(connection), sleep_for(s->limits.exit_grace));
  if (late.index() == 1) end_connection(connection);  // every answer still pending ends as closed
}

asio::awaitable<void> watch(std::shared_ptr<StandInState> s) {
  StopSignal closing = s->closing;
  auto won = co_await race(RaceOrder::Fixed, wait_stopped(closing), watch_end(s));
  if (won.index() == 1 && !closing.raised()) s->exited.set();
}

}  // namespace

bool StandInAnswerer::cleanup_verified() const { return state_->cleanup_verified.load(); }

std::shared_ptr<StandInAnswerer> start_stand_in(HostConnection connection, std::optional<HostProcess> process,
                                                StandInLimits limits) {
  auto state = std::make_shared<detail::StandInState>();
  // Taken before the connection is moved into the state. The fields are all filled before the
  // watcher is spawned, since it reads them.
  auto executor = connection.executor();
  state->connection = std::move(connection);
  state->process = std::move(process);
  state->limits = limits;
  // Nobody waits for the watcher: it ends by itself.
  asio::co_spawn(executor, watch(state), asio::detached);
  // The constructor is private and open to this function as a friend, which make_shared could not
  // use.
  return std::shared_ptr<StandInAnswerer>(new StandInAnswerer(std::move(state)));
}

asio::awaitable<StandInOutcome> StandInAnswerer::answer(StandInAnswerParams params, StopSignal stop) {
  std::shared_ptr<StandInState> s = state_;
  if (stop.raised()) co_return StandInStopped{};  // nothing is written
  core::JsonValue value = stand_in_answer_params_to_value(params);
  // The request runs in a task of its own: after a stop it still sends "$/cancel" and finishes.
  TaskHandle<HostOutcome> request = issue_host_request(s->connection, "stand_in.answer", std::move(value), stop);
  auto won = co_await race(RaceOrder::Fixed, wait_stopped(stop), borrow(request));
  if (won.index() == 0) co_return StandInStopped{};
  co_return outcome_of(std::get<1>(std::move(won)), stop);
}

asio::awaitable<void> StandInAnswerer::shut_down() {
  std::shared_ptr<StandInState> s = state_;
  s->closing.raise();  // first: the watcher lets the slot go
  std::optional<HostProcess> process;
  {
    AsyncLock held = co_await s->slot_lock.lock();
    process = std::move(s->process);
    // A moved-from optional still holds a value. The reset makes a second `shut_down` see no
    // process and take the connection path below instead of stopping an empty one.
    s->process.reset();
  }
  if (process) {
    std::optional<int> status = co_await stop_host(*process, s->limits.stop, true);
    // Both are required: an exit status within the stop, and the process's own word that its
    // cleanup was verified. It is read before the process is destroyed.
    bool verified = status.has_value() && process->cleanup_verified();
    process.reset();
    if (!verified) s->cleanup_verified.store(false);
    co_return;
  }
  HostConnection connection = s->connection;
  // The result of the shutdown request is ignored. What decides verification on this path is
  // whether the input closes within the stop limit.
  if (conn_is_open(connection)) (void)co_await host_shutdown_task(connection, s->limits.stop);
  auto closed = co_await race(RaceOrder::Fixed, close_host_input(connection), sleep_for(s->limits.stop));
  if (closed.index() == 1) s->cleanup_verified.store(false);
}

asio::awaitable<bool> StandInAnswerer::close() {
  std::shared_ptr<StandInState> s = state_;
  co_await shut_down();
  co_return s->cleanup_verified.load();
}

// The local pointer keeps the flag alive during the wait even if the answerer is destroyed. After
// a `shut_down` the watcher no longer raises the flag, so a caller should race this wait against
// something else.
asio::awaitable<void> StandInAnswerer::wait_exited() {
  std::shared_ptr<StandInState> s = state_;
  if (co_await wait_flag_raised(s->exited.subscribe())) co_return;
  co_await wait_time_limit(std::nullopt);  // gone without an end of its own: never
}

}  // namespace zu::runtime

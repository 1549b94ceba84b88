/*
 * Owns a host child together with its connection, waits for the child's end and stops it in steps.
 * HostExitWait first tries to reap, then arms one wait on a process descriptor whose handler wakes
 * the latest poller. stop_host goes from a polite exchange to closing the host's input to waiting,
 * and falls back to kill_host when a step overruns its limit.
 */
#include "runtime/host/host_process.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/util/child_groups.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

CleanupFlag new_cleanup_flag() { return std::make_shared<std::atomic<bool>>(true); }

HostProcess::HostProcess(pid_t pid, bool group_registered, HostConnection connection,
                         std::optional<CleanupFlag> cleanup_flag)
    : child_(pid, group_registered ? &core::child_groups() : nullptr, cleanup_flag ? std::move(*cleanup_flag) : CleanupFlag()),
      connection_(std::move(connection)) {}

HostProcess::HostProcess(HostProcess&&) noexcept = default;
HostProcess& HostProcess::operator=(HostProcess&& other) noexcept {
  if (this != &other) {
    // The old child and connection move into a local that is destroyed on leaving the block, after
    // the new ones are in place, so they are let go through the ordinary destructor.
    HostProcess gone(std::move(*this));
    child_ = std::move(other.child_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

// Replacing the child here lets go of it while connection_ is still held, whatever order the
// members are declared in.
HostProcess::~HostProcess() { child_ = core::OwnedChild(); }

namespace detail {

// One pending wait on the process descriptor; its handler holds it, so it outlives a dropped wait.
struct ExitWatch {
  explicit ExitWatch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
  asio::posix::stream_descriptor descriptor;
  // Guards waker and fired, which the handler and poll may touch from different threads.
  std::mutex m;
  Waker waker;
  bool fired = false;
};

}  // namespace detail

HostExitWait::HostExitWait(core::ChildExitView child, bool hold_on_failure)
    : child_(std::move(child)), hold_on_failure_(hold_on_failure) {}
HostExitWait::HostExitWait(HostExitWait&&) noexcept = default;

HostExitWait::~HostExitWait() {
  if (!watch_) return;
  // Cancelled where the descriptor lives; the handler, which holds the watch, then lets it go.
  asio::post(watch_->descriptor.get_executor(), [w = watch_] {
    boost::system::error_code e;
    w->descriptor.cancel(e);
  });
}

// The outer optional says whether the wait is over, the inner one holds the status. A failure is
// either over without a status or, with hold_on_failure_, pending forever, so that a race is left
// to its other side.
std::optional<std::optional<int>> HostExitWait::poll(const PollContext& cx) {
  auto failed = [&]() -> std::optional<std::optional<int>> {
    failed_ = true;
    if (hold_on_failure_) return std::nullopt;
    return std::optional<int>();
  };
  if (!child_) return failed();
  if (failed_) return hold_on_failure_ ? std::nullopt : std::optional<std::optional<int>>(std::optional<int>());
  if (auto status = child_.try_reap()) return status;
  if (!watch_) {
    const int fd = child_.duplicate_pidfd();
    if (fd < 0) return failed();
    watch_ = std::make_shared<detail::ExitWatch>(cx.executor, fd);
    // Set before the wait is armed, so the handler finds a waker however early it runs; no lock is
    // needed until then.
    watch_->waker = cx.waker;
    // The descriptor becomes readable once the child has ended.
    watch_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [w = watch_](const boost::system::error_code&) {
      Waker waker;
      {
        std::lock_guard lock(w->m);
        w->fired = true;
        waker = w->waker;
      }
      // Woken outside the lock, since waking may lead straight to a poll that takes the same
      // mutex.
      waker.wake();
    });
    return std::nullopt;
  }
  // The handler may have run since the reap above. Under the lock, either it will see the new
  // waker or fired is already set and the reap is tried again.
  std::lock_guard lock(watch_->m);
  if (!watch_->fired) {
    watch_->waker = cx.waker;
    return std::nullopt;
  }
  // Woken and still not reaped: the wait (or the descriptor) failed.
  if (auto status = child_.try_reap()) return status;
  return failed();
}

namespace {

constexpr auto kKillCloseLimit = std::chrono::seconds(1);

// Both results are dropped: "exit" is sent even when "shutdown" was refused or failed.
asio::awaitable<void> shutdown_exchange(HostConnection connection) {
  (void)co_await host_request(connection, "shutdown", std::nullopt);
  (void)co_await notify_host(connection, "exit", std::nullopt);
}

// Ends the host's input; false when the limit passed first (the close itself still happens, in turn).
asio::awaitable<bool> close_input_within(HostConnection connection, HostTimeLimit limit) {
  auto won = co_await race(RaceOrder::Fixed, close_host_input(connection), sleep_for(limit));
  co_return won.index() == 0;
}

}  // namespace

// True means only that the exchange finished in time, not that the host agreed to it.
asio::awaitable<bool> host_shutdown_task(HostConnection connection, HostTimeLimit limit) {
  auto won = co_await race(RaceOrder::Fixed, shutdown_exchange(connection), sleep_for(limit));
  co_return won.index() == 0;
}

// A child that has already ended is not signalled. The wait after the kill has no limit, while
// closing the input gets one second, so a stuck write cannot hold up the result.
asio::awaitable<std::optional<int>> kill_host(HostProcess& process) {
  if (!process.try_wait_child()) {
    process.kill_child_group_on_drop();
    process.kill_child();
    (void)co_await process.wait_for_exit();
  }
  (void)co_await close_input_within(process.connection(), kKillCloseLimit);
  co_return process.exit_status();
}

// The limit applies to each step anew: with 5 seconds, a graceful stop can take nearly 15 before
// the kill.
asio::awaitable<std::optional<int>> stop_host(HostProcess& process, HostTimeLimit limit, bool graceful) {
  const HostConnection& connection = process.connection();
  if (graceful && !process.exited() && conn_is_open(connection)) {
    if (!co_await host_shutdown_task(connection, limit)) co_return co_await kill_host(process);
  }
  if (!co_await close_input_within(connection, limit)) co_return co_await kill_host(process);
  if (auto status = process.exit_status()) co_return status;
  auto won = co_await race(RaceOrder::Fixed, process.wait_for_exit(), sleep_for(limit));
  // A wait that ends without a status proves nothing about the child, so that case goes on to the
  // kill too.
  if (won.index() == 0 && std::get<0>(won)) co_return std::get<0>(won);
  co_return co_await kill_host(process);
}

}  // namespace zu::runtime

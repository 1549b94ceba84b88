/*
 * Ends a host process by racing each step against a timer. stop_host goes from the polite exchange
 * to closing the input to awaiting the exit, and a step that runs out of time skips the rest and
 * goes straight to kill_host.
 */
#include "runtime/host/process/host_stop.hpp"

#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

constexpr auto kKillCloseLimit = std::chrono::seconds(1);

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

asio::awaitable<bool> host_shutdown_task(HostConnection connection, HostTimeLimit limit) {
  auto won = co_await race(RaceOrder::Fixed, shutdown_exchange(connection), sleep_for(limit));
  co_return won.index() == 0;
}

asio::awaitable<std::optional<int>> kill_host(HostProcess& process) {
  // This check reaps a child that has already ended, so the kill and the wait are needed only for
  // one not yet seen to end.
  if (!process.try_wait_child()) {
    process.kill_child_group_on_drop();
    process.kill_child();
    (void)co_await process.wait_for_exit();
  }
  (void)co_await close_input_within(process.connection(), kKillCloseLimit);
  co_return process.exit_status();
}

asio::awaitable<std::optional<int>> stop_host(HostProcess& process, HostTimeLimit limit, bool graceful) {
  const HostConnection& connection = process.connection();
  // Each step gets the whole limit, so with 5 seconds the three can take nearly 15 before the
  // kill.
  if (graceful && !process.exited() && conn_is_open(connection)) {
    if (!co_await host_shutdown_task(connection, limit)) co_return co_await kill_host(process);
  }
  if (!co_await close_input_within(connection, limit)) co_return co_await kill_host(process);
  if (auto status = process.exit_status()) co_return status;
  auto won = co_await race(RaceOrder::Fixed, process.wait_for_exit(), sleep_for(limit));
  // A wait that finishes without a status has failed, and leads to the kill just as a timeout
  // does.
  if (won.index() == 0 && std::get<0>(won)) co_return std::get<0>(won);
  co_return co_await kill_host(process);
}

}  // namespace zu::runtime

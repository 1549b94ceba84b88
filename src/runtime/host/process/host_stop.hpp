#pragma once
// Ending a node host in escalating steps, each bounded by the full limit anew: "shutdown" and "exit"
// (graceful stops only, and only while the connection is open), the end of its input, the wait for its
// exit, and only then SIGKILL to its group and to itself, an unbounded wait for the killed child and a
// one-second close of its input. Nothing is reported: an end that cannot be seen shows as no status.
//
// The coroutines take the process by reference: it must stay in place until they complete.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/host/connection.hpp"
#include "runtime/host/process/host_process.hpp"

namespace zu::runtime {

using HostTimeLimit = std::chrono::nanoseconds;

// "shutdown" (its answer, or its failure, dropped) then "exit"; false when the limit passed first.
boost::asio::awaitable<bool> host_shutdown_task(HostConnection connection, HostTimeLimit limit);

// The full stop; the raw status when the child's end was seen.
boost::asio::awaitable<std::optional<int>> stop_host(HostProcess& process, HostTimeLimit limit, bool graceful);
// The kill path alone.
boost::asio::awaitable<std::optional<int>> kill_host(HostProcess& process);

}  // namespace zu::runtime

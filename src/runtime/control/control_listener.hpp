#pragma once
// The thread of a live run's control owner that accepts connections on the owner's Unix socket and
// hands each to the owner's request handler, one at a time, until the owner's close raises the stop
// flag. It polls its non-blocking socket every 10 milliseconds (woken early by a connection), so a
// close never waits on an accept.
// SIGINT and SIGTERM are blocked in it; an interrupted or aborted accept is retried; a peer that is
// not the current user is closed unanswered.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "core/util/named_thread.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::runtime {

struct ControlListener {
  // Serves one accepted connection (the owner's identity and the run's admission are bound into it);
  // it closes the connection and reports nothing.
  std::function<void(core::UniqueFd)> serve;
  std::shared_ptr<std::atomic<bool>> listener_stop;
  core::UniqueFd socket;  // listening, non-blocking
  // accept4 with close-on-exec, replaceable by tests: a descriptor, or -1 with errno set.
  std::function<int(int listening)> accept_connection;
};

// Runs the loop on a thread named "zu-run-control"; on a start failure the record, and with it the
// socket, is released and the error returned.
std::expected<core::NamedThread, std::error_code> start_control_listener(ControlListener listener);
// The thread's body.
void control_listener_loop(ControlListener listener);

}  // namespace zu::runtime

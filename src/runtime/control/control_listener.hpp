#pragma once
// The thread of a live run's control owner that accepts connections on the owner's Unix socket and
// serves them side by side until the owner's close raises the stop flag: each connection has one second
// from its accept to send its request and end its writing side and to take the reply, so clients that
// connect and stay silent delay no one who speaks. It polls every 10 milliseconds at most (woken early
// by a connection, by bytes or by the close of its wake pipe), so a close never waits on an accept.
// SIGINT and SIGTERM are blocked in it; an interrupted or aborted accept is retried; a peer that is
// not the current user is closed unanswered. At most `kControlOpenConnections` are open; a new one takes
// the place of the oldest, which has had the most of its second.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/named_thread.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::runtime {

inline constexpr std::chrono::milliseconds kControlConnectionTime{1000};
inline constexpr std::size_t kControlOpenConnections = 64;

struct ControlListener {
  // The reply (line feed included) to one request's bytes, or none to close the connection unanswered
  // (the owner's identity and the run's admission are bound into it).
  std::function<std::optional<std::string>(std::string_view request)> answer;
  std::shared_ptr<std::atomic<bool>> listener_stop;
  core::UniqueFd socket;  // listening, non-blocking
  // Optional: the reading end of a pipe whose writing end the stopper closes; that close ends the loop
  // at once, where the stop flag alone is seen at the next idle poll.
  core::UniqueFd wake;
  // accept4 with close-on-exec, replaceable by tests: a descriptor, or -1 with errno set.
  std::function<int(int listening)> accept_connection;
  std::size_t request_limit = 16384;  // more bytes than this close the connection unanswered
};

// Runs the loop on a thread named "zu-run-control"; on a start failure the record, and with it the
// socket, is released and the error returned.
std::expected<core::NamedThread, std::error_code> start_control_listener(ControlListener listener);

}  // namespace zu::runtime

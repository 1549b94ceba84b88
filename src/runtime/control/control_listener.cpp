#include "runtime/control/control_listener.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/control/user_id.hpp"

namespace zu::runtime {

namespace {

int accept_cloexec(int listening) { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }

// Whether the peer runs as the current user; an unknown user or peer counts as another one.
bool peer_is_current_user(int connection) {
  auto uid = current_user_id();
  if (!uid) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == *uid;
}

}  // namespace

void control_listener_loop(ControlListener listener) {
  // The run's own signal handling sees SIGINT and SIGTERM; here they would only interrupt accepts.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  auto accept = listener.accept_connection ? listener.accept_connection : accept_cloexec;
  while (!listener.listener_stop->load(std::memory_order_acquire)) {
    int fd = accept(listener.socket.get());
    if (fd >= 0) {
      core::UniqueFd connection(fd);
      if (peer_is_current_user(connection.get())) listener.serve(std::move(connection));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The idle pause of 10 ms ends early when a client connects, so no client waits for it.
      pollfd ready{listener.socket.get(), POLLIN, 0};
      ::poll(&ready, 1, 10);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    break;  // any other failure ends control for the run, silently
  }
  // The socket closes with the record; its file is the owner's to remove.
}

std::expected<core::NamedThread, std::error_code> start_control_listener(ControlListener listener) {
  auto shared = std::make_shared<ControlListener>(std::move(listener));
  auto thread = core::NamedThread::start("zu-run-control", 0, [shared]() mutable {
    control_listener_loop(std::move(*shared));
  });
  if (!thread) return std::unexpected(thread.error());
  return std::move(*thread);
}

}  // namespace zu::runtime

#include "runtime/control/control_listener.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/control/user_id.hpp"

namespace zu::runtime {

namespace {

using ListenerClock = std::chrono::steady_clock;

// A burst of connections is taken a few at a time, so one that has spoken is read before a burst
// behind it could push it out.
constexpr int kAcceptsPerRound = 16;
constexpr int kIdlePollMs = 10;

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

struct OpenConnection {
  core::UniqueFd fd;
  ListenerClock::time_point deadline;
  std::string request;
  std::optional<std::string> reply;  // once the request has ended
  std::size_t sent = 0;
};

enum class ConnectionStep { keep, close };

ConnectionStep write_reply_part(OpenConnection& c) {
  while (c.sent < c.reply->size()) {
    ssize_t n =
        ::send(c.fd.get(), c.reply->data() + c.sent, c.reply->size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConnectionStep::keep;
    if (n <= 0) return ConnectionStep::close;
    c.sent += static_cast<std::size_t>(n);
  }
  return ConnectionStep::close;  // the whole reply is out: one request per connection
}

ConnectionStep read_request_part(OpenConnection& c, const ControlListener& listener) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConnectionStep::keep;
    if (n < 0) return ConnectionStep::close;
    if (n == 0) {  // the client ended its writing side: the request is whole
      c.reply = listener.answer(c.request);
      if (!c.reply) return ConnectionStep::close;
      return write_reply_part(c);
    }
    c.request.append(chunk, static_cast<std::size_t>(n));
    if (c.request.size() > listener.request_limit) return ConnectionStep::close;
  }
}

int poll_wait_ms(const std::vector<OpenConnection>& open, ListenerClock::time_point now) {
  auto wait = std::chrono::milliseconds(kIdlePollMs);
  for (const OpenConnection& c : open) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  return static_cast<int>(wait.count());
}

// The thread's body.
void control_listener_loop(ControlListener listener) {
  // The run's own signal handling sees SIGINT and SIGTERM; here they would only interrupt the waits.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  auto accept = listener.accept_connection ? listener.accept_connection : accept_cloexec;
  std::vector<OpenConnection> open;
  std::vector<pollfd> polls;
  bool accepting = true;
  const auto stopped = [&] { return listener.listener_stop->load(std::memory_order_acquire); };
  while (!stopped() && (accepting || !open.empty())) {
    for (int round = 0; accepting && round < kAcceptsPerRound; ++round) {
      int fd = accept(listener.socket.get());
      if (fd >= 0) {
        core::UniqueFd connection(fd);
        if (!peer_is_current_user(connection.get())) continue;
        if (open.size() >= kControlOpenConnections) open.erase(open.begin());
        open.push_back(
            OpenConnection{std::move(connection), ListenerClock::now() + kControlConnectionTime, {}, {}, 0});
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Any other failure ends control for the run, silently, once those connected are answered.
      accepting = false;
    }

    polls.clear();
    polls.push_back(pollfd{accepting ? listener.socket.get() : -1, POLLIN, 0});
    for (const OpenConnection& c : open)
      polls.push_back(pollfd{c.fd.get(), static_cast<short>(c.reply ? POLLOUT : POLLIN), 0});
    polls.push_back(pollfd{listener.wake ? listener.wake.get() : -1, POLLIN, 0});
    ::poll(polls.data(), polls.size(), poll_wait_ms(open, ListenerClock::now()));
    if (stopped() || polls.back().revents != 0) break;

    const auto now = ListenerClock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      OpenConnection& c = open[i];
      ConnectionStep step = ConnectionStep::keep;
      if (polls[i + 1].revents != 0) step = c.reply ? write_reply_part(c) : read_request_part(c, listener);
      if (step == ConnectionStep::close || now >= c.deadline) continue;  // closed as it leaves the list
      if (kept != i) open[kept] = std::move(c);
      ++kept;
    }
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(kept), open.end());
  }
  // The sockets close with the record and the list; the socket file is the owner's to remove.
}

}  // namespace

std::expected<core::NamedThread, std::error_code> start_control_listener(ControlListener listener) {
  auto shared = std::make_shared<ControlListener>(std::move(listener));
  auto thread = core::NamedThread::start("zu-run-control", 0, [shared]() mutable {
    control_listener_loop(std::move(*shared));
  });
  if (!thread) return std::unexpected(thread.error());
  return std::move(*thread);
}

}  // namespace zu::runtime

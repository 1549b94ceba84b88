#include "viewer/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "viewer/http/server_core.hpp"

namespace zu::viewer {

namespace asio = boost::asio;
using asio::ip::tcp;

HttpServer::Core::Core(asio::any_io_executor ex, Service svc, BlockingPool& p, ServerLimits lim, std::string auth)
    : executor(ex),
      accept_strand(asio::make_strand(ex)),
      acceptor(accept_strand),
      wake(accept_strand),
      service(std::move(svc)),
      pool(p),
      limits(lim),
      authority(std::move(auth)) {}

namespace {

// A quarter of the soft descriptor limit (at least 4): the most connections a server keeps open.
std::size_t descriptor_share_of_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  // A connection may hold two descriptors, its socket and the file it sends; half of the limit for
  // them leaves the rest of the process (and a new client at the cap) its own.
  return std::max<std::size_t>(4, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

}  // namespace

core::Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, LoopbackListener listener,
                                                            Service service, BlockingPool& pool, ServerLimits limits) {
  limits.connections = std::min(limits.connections, descriptor_share_of_connections());
  auto authority = listener.authority();
  auto core = std::make_shared<Core>(executor, std::move(service), pool, limits, std::move(authority));
  core::UniqueFd fd = std::move(listener).release();
  boost::system::error_code ec;
  core->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return core::fail(core::ErrorClass::Io, "cannot serve the listener: " + ec.message());
  fd.release();
  asio::co_spawn(core->accept_strand, accept_loop(core), [core](std::exception_ptr) { core->accept_loop_ended(); });
  return std::unique_ptr<HttpServer>(new HttpServer(core));
}

HttpServer::~HttpServer() {
  if (core_) core_->stop(true);
}

void HttpServer::shutdown() { core_->stop(false); }
void HttpServer::cancel() { core_->stop(true); }

bool HttpServer::finished() const {
  std::lock_guard lock(core_->mutex);
  return core_->finished;
}

bool HttpServer::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mutex);
  return core_->finished_signal.wait_for(lock, limit, [&] { return core_->finished; });
}

asio::awaitable<void> HttpServer::wait() const {
  auto core = core_;
  // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto initiation = [core](auto handler) {
        auto complete = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock lock(core->mutex);
        if (core->finished) {
          lock.unlock();
          complete();
          return;
        }
        core->finished_waiters.emplace_back(std::move(complete));
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->connections.size();
}

const std::string& HttpServer::authority() const { return core_->authority; }

void HttpServer::Core::stop(bool hard) {
  stopping = true;
  if (hard) cancelled = true;
  asio::post(accept_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->wake.cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, c] : connections) open.push_back(c);
  }
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c, hard] {
      if (hard) {
        c->stream.cancel();
        boost::system::error_code ignored;
        c->stream.socket().close(ignored);
        return;
      }
      // A request that has arrived is answered, even if it was not read yet: an idle connection's own
      // read decides, since only it can tell a request already taken off the socket from none.
      c->close_after_answer = true;
      if (c->idle) c->stream.cancel();
    });
  }
}

void HttpServer::Core::spawn_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connection = std::make_shared<Connection>(asio::make_strand(executor));
  boost::system::error_code ec;
  connection->stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  connection->idle = true;
  // Judged once its coroutine runs: a head since it was accepted.
  connection->enter(Connection::Phase::Busy);
  std::uint64_t id;
  {
    std::lock_guard lock(mutex);
    id = next_id++;
    connections.emplace(id, connection);
  }
  // Posted, never run here: the accept loop goes on to the next client while another thread reads
  // this one's first bytes.
  asio::post(connection->stream.get_executor(), [self = shared_from_this(), connection, id] {
    asio::co_spawn(connection->stream.get_executor(), serve_connection(self, connection),
                   [self, id](std::exception_ptr) { self->connection_ended(id); });
  });
}

void Connection::enter(Phase now) {
  since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  phase.store(now, std::memory_order_relaxed);
}

void Connection::set_idle(bool now_idle) {
  idle = now_idle;
  enter(now_idle ? Phase::Idle : Phase::Head);
}

bool HttpServer::Core::evict_one() {
  std::shared_ptr<Connection> chosen;
  {
    std::lock_guard lock(mutex);
    Connection::Phase first = Connection::Phase::Busy;
    std::int64_t earliest = 0;
    for (const auto& [id, c] : connections) {
      if (c->evicting.load(std::memory_order_relaxed)) continue;
      const Connection::Phase phase = c->phase.load(std::memory_order_relaxed);
      if (phase == Connection::Phase::Busy) continue;
      const std::int64_t since = c->since.load(std::memory_order_relaxed);
      if (!chosen || phase < first || (phase == first && since < earliest)) chosen = c, first = phase, earliest = since;
    }
    if (!chosen) return false;
    chosen->evicting.store(true, std::memory_order_relaxed);
    ++evictions;
  }
  // Only the connection decides: its head may have completed since, or have been taken off the socket
  // by a read whose completion has not run yet (the connection looks at give_up after every read).
  asio::post(chosen->stream.get_executor(), [self = shared_from_this(), chosen] {
    if (chosen->phase.load(std::memory_order_relaxed) == Connection::Phase::Busy) return self->eviction_declined(*chosen);
    chosen->give_up = true;
    chosen->stream.cancel();
  });
  return true;
}

void HttpServer::Core::eviction_declined(Connection& c) {
  {
    std::lock_guard lock(mutex);
    if (c.evicting.exchange(false, std::memory_order_relaxed)) --evictions;
  }
  wake_accept_loop();
}

void HttpServer::Core::wake_accept_loop() {
  asio::post(accept_strand, [self = shared_from_this()] {
    if (self->waiting_for_slot) self->wake.cancel();
  });
}

void HttpServer::Core::connection_ended(std::uint64_t id) {
  {
    std::unique_lock lock(mutex);
    if (auto it = connections.find(id); it != connections.end()) {
      if (it->second->evicting.exchange(false, std::memory_order_relaxed)) --evictions;
      connections.erase(it);
    }
    check_finished(lock);
  }
  wake_accept_loop();
}

void HttpServer::Core::accept_loop_ended() {
  std::unique_lock lock(mutex);
  accept_ended = true;
  check_finished(lock);
}

void HttpServer::Core::check_finished(std::unique_lock<std::mutex>& lock) {
  if (finished || !accept_ended || !connections.empty()) return;
  finished = true;
  auto waiters = std::move(finished_waiters);
  finished_waiters.clear();
  lock.unlock();
  finished_signal.notify_all();
  for (auto& w : waiters) w();
  lock.lock();
}

namespace {

asio::awaitable<void> pause(HttpServer::Core& core, std::chrono::milliseconds time) {
  core.wake.expires_after(time);
  co_await core.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace {

enum class AcceptStep { Next, Wait };

// Until a connection ends or falls idle (or the server stops).
asio::awaitable<void> wait_for_slot(HttpServer::Core& core) {
  core.waiting_for_slot = true;
  core.wake.expires_at(asio::steady_timer::time_point::max());
  co_await core.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  core.waiting_for_slot = false;
}

// Whether the client, which has just come off the queue, has let its request head lag: nothing has
// arrived from it for `lag` (since it connected, when it has sent nothing) and what it sent, looked at
// without taking it off the socket, holds no whole head.
bool lags_its_head(int fd, const ServerLimits& limits) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      std::chrono::milliseconds(info.tcpi_last_data_recv) < limits.head_lag)
    return false;
  thread_local std::vector<char> bytes;
  bytes.resize(limits.head_bytes);
  ssize_t n;
  do {
    n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n <= 0 || std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") == std::string_view::npos;
}

// Accepts one waiting client, or makes room for it; Wait once the queue is empty or after a pause.
asio::awaitable<AcceptStep> accept_one(HttpServer::Core& core) {
  int fd = ::accept4(core.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case EAGAIN: co_return AcceptStep::Wait;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM: co_return AcceptStep::Next;
      default:
        // Out of descriptors or memory: back off, never end the server for it.
        co_await pause(core, std::chrono::milliseconds(100));
        co_return AcceptStep::Wait;
    }
  }
  std::size_t open, closing;
  auto count = [&] {
    std::lock_guard lock(core.mutex);
    open = core.connections.size();
    closing = core.evictions;
  };
  const std::size_t cap = core.limits.connections;
  count();
  if (open >= cap) {
    // At the cap, request heads that have not completed are shed first, the slowest first: a client
    // that comes off the queue lagging its head goes at once (and costs no more than that, however
    // fast it comes back, so the queue moves at the pace of the system's calls); any other takes the
    // place of the head begun longest ago, else of the connection idle the longest. A request whose
    // head has come is never shed; while every connection is answering one, the client waits.
    if (lags_its_head(fd, core.limits)) {
      ::close(fd);
      co_return AcceptStep::Next;
    }
    while (open >= cap) {
      if (open - std::min(open, closing) >= cap) core.evict_one();
      co_await wait_for_slot(core);
      if (core.stopping) {
        ::close(fd);
        co_return AcceptStep::Wait;
      }
      count();
    }
  }
  core.spawn_connection(fd);
  co_return AcceptStep::Next;
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Core> core) {
  while (!core->stopping) {
    auto [ec] =
        co_await core->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (core->stopping) break;
    if (ec) {
      co_await pause(*core, std::chrono::milliseconds(50));
      continue;
    }
    // Every client waiting is taken in before the reactor is asked again: a long queue costs no round
    // trip through it per client.
    while (!core->stopping && co_await accept_one(*core) == AcceptStep::Next) {
    }
  }
}

}  // namespace zu::viewer

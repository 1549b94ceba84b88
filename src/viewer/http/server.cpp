#include "viewer/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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
  connection->set_idle(true);
  std::uint64_t id;
  {
    std::lock_guard lock(mutex);
    id = next_id++;
    connections.emplace(id, connection);
  }
  asio::co_spawn(connection->stream.get_executor(), serve_connection(shared_from_this(), connection),
                 [self = shared_from_this(), id](std::exception_ptr) { self->connection_ended(id); });
}

void Connection::set_idle(bool now_idle) {
  idle = now_idle;
  idle_since.store(now_idle ? std::chrono::steady_clock::now().time_since_epoch().count() : kBusy,
                   std::memory_order_relaxed);
}

bool HttpServer::Core::evict_longest_idle() {
  std::shared_ptr<Connection> chosen;
  {
    std::lock_guard lock(mutex);
    std::int64_t earliest = 0;
    for (const auto& [id, c] : connections) {
      if (c->evicting.load(std::memory_order_relaxed)) continue;
      std::int64_t since = c->idle_since.load(std::memory_order_relaxed);
      if (since == Connection::kBusy) continue;
      if (!chosen || since < earliest) chosen = c, earliest = since;
    }
    if (!chosen) return false;
    chosen->evicting.store(true, std::memory_order_relaxed);
    ++evictions;
  }
  // Only the connection decides: a request may have begun since, or have been taken off the socket by a
  // read whose completion has not run yet.
  asio::post(chosen->stream.get_executor(), [self = shared_from_this(), chosen] {
    if (!chosen->idle) return self->eviction_declined(*chosen);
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

// How many clients wait in the listener's queue, as Linux gives it for a listening socket; one if it
// cannot tell.
std::size_t waiting_clients(int listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 1;
  return info.tcpi_unacked;
}

// Accepts one waiting client, or makes room for it; Wait once the queue is empty or the loop has waited
// for a slot or a pause.
asio::awaitable<AcceptStep> accept_one(HttpServer::Core& core) {
  std::size_t open, closing;
  auto count = [&] {
    std::lock_guard lock(core.mutex);
    open = core.connections.size();
    closing = core.evictions;
  };
  count();
  const std::size_t cap = core.limits.connections;
  if (open >= cap) {
    // Each waiting client takes the place of a connection idle the longest. The places are asked for
    // together, a few at a time, so a long queue is taken in at the pace of one connection's closing
    // per few clients, not per client; while none is idle, clients wait in the queue until a
    // connection ends or falls idle.
    const std::size_t waiting = waiting_clients(core.acceptor.native_handle());
    if (waiting == 0) co_return AcceptStep::Wait;
    const std::size_t wanted = std::min(waiting, std::max<std::size_t>(1, cap / 4));
    while (closing < wanted && core.evict_longest_idle()) ++closing;
    core.waiting_for_slot = true;
    count();
    if (open >= cap) {
      core.wake.expires_at(asio::steady_timer::time_point::max());
      co_await core.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    core.waiting_for_slot = false;
    co_return AcceptStep::Wait;
  }
  int fd = ::accept4(core.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    core.spawn_connection(fd);
    co_return AcceptStep::Next;
  }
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

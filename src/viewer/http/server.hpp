#pragma once
// The HTTP/1.1 server of both viewers: one coroutine per connection on the caller's executor, under
// fixed limits, answering each request with a service (a router). Clients that open connections and
// send nothing, or trickle a request head in, keep no one else out: they are closed after a few
// seconds, and sooner when a new client needs their place. It stops gracefully (no new connections, idle ones with nothing unread
// closed at once, answers in flight finished with "connection: close") or by cancelling (every socket
// closed), and tells when the last connection has ended.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error/error_record.hpp"
#include "viewer/http/blocking_pool.hpp"
#include "viewer/http/listener.hpp"
#include "viewer/http/router.hpp"

namespace zu::viewer {

struct ServerLimits {
  std::size_t head_bytes = 16 * 1024;  // request line and fields
  std::size_t body_bytes = 64 * 1024;
  // At the cap, a new client takes the place of a connection whose request head has not completed
  // (the one begun longest ago), else of the one idle the longest; with neither, it waits in the
  // listen queue until one ends. Never more than a quarter of the process's descriptor limit (see
  // descriptor_share_of_connections).
  std::size_t connections = 256;
  // At the cap, a client that comes off the queue with no whole head and nothing sent for this long is
  // shed at once: under a flood of trickled heads the queue then moves as fast as the system accepts.
  std::chrono::milliseconds head_lag{100};
  std::chrono::milliseconds head_time{5'000};      // a new connection to its first complete head;
                                                   // any request from its first byte to its head's end
  std::chrono::milliseconds request_time{10'000};  // from a request's first byte to its last
  std::chrono::milliseconds idle_time{60'000};     // waiting for the next request
  // One write making no progress: a reader that takes nothing for this long gives its descriptors back.
  std::chrono::milliseconds write_stall_time{8'000};
  std::chrono::milliseconds linger_time{1'000};        // draining a closing connection's input
};

class HttpServer {
 public:
  // Serves the listener until stopped. File bodies are read on the pool, which must outlive the server.
  static core::Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor,
                                                         LoopbackListener listener, Service service,
                                                         BlockingPool& pool, ServerLimits limits = {});
  // Cancels what still runs; it does not wait.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Both may be called from any thread, more than once.
  void shutdown();
  void cancel();

  // Whether the accept loop and every connection have ended (only ever after shutdown or cancel).
  bool finished() const;
  // Blocks until finished or the limit passes; never call it on a thread of the serving executor.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Completes once finished.
  boost::asio::awaitable<void> wait() const;

  std::size_t open_connections() const;
  const std::string& authority() const;

  struct Core;

 private:
  explicit HttpServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zu::viewer

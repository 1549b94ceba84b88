#pragma once
// Inside the server: the state its accept loop and connection coroutines share.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "viewer/http/server.hpp"

namespace zu::viewer {

struct Connection {
  explicit Connection(boost::asio::strand<boost::asio::any_io_executor> strand) : stream(std::move(strand)) {}
  boost::beast::tcp_stream stream;
  // Touched only on the connection's strand.
  bool idle = true;  // waiting for a request's first byte
  bool close_after_answer = false;
  bool give_up = false;  // asked to give its place to a waiting client
  // For the accept loop's choice of whom to close at the cap, written on the strand, which alone
  // decides whether the close happens: a request head not yet complete (a new connection's included)
  // goes first, the one begun longest ago first; then a connection idle between requests, the longest
  // idle first; never one whose request is being answered.
  enum class Phase : std::uint8_t { Head, Idle, Busy };
  std::atomic<Phase> phase{Phase::Head};
  std::atomic<std::int64_t> since{0};  // steady instant (ns) the phase began
  std::atomic<bool> evicting{false};

  void enter(Phase now);
  void set_idle(bool now_idle);
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(boost::asio::any_io_executor executor, Service service, BlockingPool& pool, ServerLimits limits,
       std::string authority);

  boost::asio::any_io_executor executor;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer wake;  // the accept loop's pause and its wait for a free slot
  std::atomic<bool> waiting_for_slot{false};  // written on the accept strand
  Service service;
  BlockingPool& pool;
  ServerLimits limits;
  std::string authority;

  std::atomic<bool> stopping{false};
  std::atomic<bool> cancelled{false};

  mutable std::mutex mutex;
  mutable std::condition_variable finished_signal;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  std::size_t evictions = 0;  // connections asked to give up their place that still hold it
  bool accept_ended = false;
  bool finished = false;
  mutable std::vector<std::move_only_function<void()>> finished_waiters;

  void spawn_connection(int fd);
  // Asks the connection that comes first to give up its place (see Connection::Phase), of those not
  // yet asked; false when every one is answering a request.
  bool evict_one();
  // A connection asked to give up its place keeps it: its request came first.
  void eviction_declined(Connection& c);
  // Lets an accept loop that waits for a slot look again.
  void wake_accept_loop();
  void connection_ended(std::uint64_t id);
  void accept_loop_ended();
  void check_finished(std::unique_lock<std::mutex>& lock);
  void stop(bool hard);
};

boost::asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Core> core);
boost::asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Core> core,
                                              std::shared_ptr<Connection> connection);

}  // namespace zu::viewer

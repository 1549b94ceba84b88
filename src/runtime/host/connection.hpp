#pragma once
// The engine's end of one JSON-RPC 2.0 conversation with a node host or a stand-in, over a child's
// pipes or a socket's two halves. It numbers the engine's requests from 1 and matches the host's
// responses to them, hands the host's own requests and notifications to a handler, sends "$/cancel"
// once for a request whose caller stops, judges every incoming message, and fails as a whole, once,
// with the first reason.
//
// I/O runs on one strand of the executor given at start; handler work runs off it, each host request
// in a task of its own. Frames are written by one writer coroutine that drains a FIFO of jobs (this is
// the writer lock): a caller that stops waiting never cancels a write, so no frame is half-written.
// The state mutex is held only for short sections, never across a wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/host/host_request_error.hpp"
#include "runtime/host/host_stream.hpp"
#include "runtime/host/message_handler.hpp"
#include "runtime/protocol/rpc_message.hpp"

namespace zu::runtime {

namespace detail {
struct ConnectionState;
struct ConnectionAccess;
}  // namespace detail

// A shared handle on one connection. The reader task and every write and answer task hold one too, so
// dropping the owner's handle does not stop the reader: it ends when the stream ends or fails or the
// connection is closed.
class HostConnection {
 public:
  HostConnection() = default;
  explicit operator bool() const noexcept { return state_ != nullptr; }
  const boost::asio::any_io_executor& executor() const;
  // Whether both handles name the same connection.
  friend bool operator==(const HostConnection& a, const HostConnection& b) { return a.state_ == b.state_; }

 private:
  friend struct detail::ConnectionAccess;
  explicit HostConnection(std::shared_ptr<detail::ConnectionState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ConnectionState> state_;
};

// Opens the connection and starts its reader at once; nothing is written until the owner sends.
HostConnection start_host_connection(const boost::asio::any_io_executor& executor, HostStreams streams,
                                     std::shared_ptr<HostMessageHandler> handler);

// Sends one request and waits for its outcome. A request refused because the connection has ended
// takes no id; one whose write fails has used its id.
boost::asio::awaitable<HostOutcome> host_request(HostConnection conn, std::string method,
                                                 std::optional<core::JsonValue> params);
// The same; when `stop` is raised before the outcome, sends "$/cancel" for the request once and waits
// on for the answer. Reply and stop are polled in random order.
boost::asio::awaitable<HostOutcome> host_request_until_stopped(HostConnection conn, std::string method,
                                                               std::optional<core::JsonValue> params,
                                                               StopSignal stop);
// The request in a task of its own, which runs to its outcome whatever becomes of the handle; its
// handle can be raced and awaited again (through `borrow`).
TaskHandle<HostOutcome> issue_host_request(const HostConnection& conn, std::string method,
                                           std::optional<core::JsonValue> params,
                                           std::optional<StopSignal> stop = std::nullopt);

boost::asio::awaitable<HostWriteOutcome> notify_host(HostConnection conn, std::string method,
                                                     std::optional<core::JsonValue> params);

// Records the reason unless one is recorded, fails every pending request at once, raises the closing
// flag and cancels the read; returns the closing error in force (the first reason's).
HostRequestError close_connection(const HostConnection& conn, ClosingReason reason);
void end_connection(const HostConnection& conn);
// Takes the writer out, ends it and closes it, so the host reads the end of its input. The
// connection stays open: replies already under way are still read, later writes yield closed.
boost::asio::awaitable<void> close_host_input(HostConnection conn);
// Completes with true once the connection has closed, with false once the record is gone.
FlagWait wait_until_closed(const HostConnection& conn);

bool conn_is_open(const HostConnection& conn);
// None while open, else the closing error.
std::optional<HostRequestError> conn_state_failure(const HostConnection& conn);
// The failure text when the connection failed, else closed (also while open).
HostRequestError conn_state_read(const HostConnection& conn);
// The id the next request will take.
std::int64_t conn_next_id(const HostConnection& conn);

}  // namespace zu::runtime

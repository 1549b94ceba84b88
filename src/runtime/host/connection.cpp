/*
 * Carries framed RPC messages both ways between the engine and a node host. One reader coroutine
 * decodes incoming frames and passes them to the handler or to the request waiting on their id;
 * outgoing frames go through a queue that one writer coroutine at a time drains. Both use the
 * streams on a shared strand, while the request state and the queue have a mutex each. The first
 * close fixes the reason, answers the pending requests with it and stops the reader, and later
 * writes are refused with it.
 */
#include "runtime/host/connection.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error/error_record.hpp"
#include "runtime/async/borrowed.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/reply_slot.hpp"
#include "runtime/async/watch_flag.hpp"
#include "runtime/host/frame.hpp"
#include "runtime/host/host_message.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/session.hpp"

namespace zu::runtime {

using core::JsonValue;
namespace asio = boost::asio;

namespace detail {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kWriteStopped = "writing to the node host stopped before the message was written";

// First in the variant, so a new connection starts in it; close leaves it once and nothing goes
// back.
struct Open {};
using ClosingState = std::variant<Open, HostClosed, HostFailed>;

// One frame for the writer, or the end of the host's input.
struct WriteJob {
  std::string frame;
  bool close_input = false;
  std::optional<ReplySender<HostWriteOutcome>> done;
};

inline bool is_closed_stream(const boost::system::error_code& e) {
  return e == asio::error::broken_pipe || e == asio::error::connection_reset;
}

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(const asio::any_io_executor& ex, std::shared_ptr<HostMessageHandler> h)
      : executor(ex), strand(asio::make_strand(ex)), handler(std::move(h)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<HostMessageHandler> handler;
  // Raised after closing_state is set, so whoever wakes from it finds the reason there.
  WatchFlag closing;

  // Touched only on the strand: by the reader task, the writer coroutine and posted cancels.
  std::optional<HostStream> reader;
  std::optional<HostStream> writer;

  std::mutex m;  // the state lock
  ClosingState closing_state;
  std::unordered_map<std::int64_t, ReplySender<HostOutcome>> pending;
  // Ids from 1 to next_id - 1 have been handed out, which lets deliver_response tell a second
  // answer from an unknown id.
  std::int64_t next_id = 1;

  std::mutex jobs_m;  // guards the FIFO and whether the writer runs
  std::deque<WriteJob> jobs;
  bool writer_running = false;

  std::optional<HostRequestError> state_failure() {
    std::lock_guard lock(m);
    return failure_locked();
  }
  // The caller must hold `m`. The mutex is not recursive, so code that holds it calls this and not
  // state_failure.
  std::optional<HostRequestError> failure_locked() const {
    if (std::holds_alternative<Open>(closing_state)) return std::nullopt;
    if (auto* f = std::get_if<HostFailed>(&closing_state)) return HostRequestError(*f);
    return HostRequestError(HostClosed{});
  }

  // The first reason wins: a later call leaves it alone and returns the one already kept. The
  // pending map is taken in the same locked step as the state change, so a request is either
  // registered before and answered here, or refused by register_request.
  HostRequestError close(ClosingReason reason) {
    std::unordered_map<std::int64_t, ReplySender<HostOutcome>> taken;
    HostRequestError error;
    {
      std::lock_guard lock(m);
      if (std::holds_alternative<Open>(closing_state)) {
        std::visit([&](auto&& r) { closing_state = std::move(r); }, std::move(reason));
        taken.swap(pending);
      }
      error = *failure_locked();
    }
    for (auto& [id, slot] : taken) slot.send(std::unexpected(error));
    closing.set();
    // The reader may be used only on the strand, so its cancel is posted there. The flag is raised
    // first, so a read cut short by this cancel finds it set and run_reader leaves its loop. The
    // captured pointer keeps the state alive until the post has run.
    asio::post(strand, [self = shared_from_this()] {
      if (self->reader) self->reader->cancel();
    });
    return error;
  }

  // send_request calls this before it writes the frame, so even a very quick response finds its
  // slot in the map.
  std::expected<std::pair<std::int64_t, ReplyReceiver<HostOutcome>>, HostRequestError> register_request() {
    std::lock_guard lock(m);
    if (auto failure = failure_locked()) return std::unexpected(std::move(*failure));
    std::int64_t id = next_id++;
    auto [tx, rx] = reply_slot<HostOutcome>();
    pending.erase(id);
    pending.emplace(id, std::move(tx));
    return std::pair{id, std::move(rx)};
  }

  void forget_request(std::int64_t id) {
    std::lock_guard lock(m);
    pending.erase(id);
  }

  // A response after closing is ignored, as close has taken over the pending requests. While open,
  // a response without a pending request ends the connection: with next_id at 4, another answer to
  // 2 is reported as `twice`, while 9 or an id that is not an integer is `not pending`.
  void deliver_response(const RpcId& id, HostOutcome outcome) {
    bool issued = false;
    {
      std::lock_guard lock(m);
      if (!std::holds_alternative<Open>(closing_state)) return;
      if (auto* n = std::get_if<std::int64_t>(&id)) {
        if (auto it = pending.find(*n); it != pending.end()) {
          ReplySender<HostOutcome> slot = std::move(it->second);
          pending.erase(it);
          slot.send(std::move(outcome));  // a caller that left drops it
          return;
        }
        issued = *n > 0 && *n < next_id;
      }
    }
    // Stands outside the locked block because close locks `m` itself.
    close(HostFailed{"the node host answered request " + rpc_id_text(id) + (issued ? " twice" : ", which is not pending")});
  }

  // Queues a job and waits for its own completion.
  asio::awaitable<HostWriteOutcome> enqueue(WriteJob job) {
    auto [tx, rx] = reply_slot<HostWriteOutcome>();
    job.done.emplace(std::move(tx));
    bool start = false;
    {
      std::lock_guard lock(jobs_m);
      jobs.push_back(std::move(job));
      // Only a job that finds no writer running starts one. run_writer clears the flag under the
      // same lock under which it sees the queue empty, so a job cannot slip in between and be left
      // waiting.
      start = !std::exchange(writer_running, true);
    }
    if (start) asio::co_spawn(strand, run_writer(shared_from_this()), asio::detached);
    std::optional<HostWriteOutcome> outcome = co_await std::move(rx);
    if (!outcome) co_return std::unexpected(HostFailed{std::string(kWriteStopped)});
    co_return std::move(*outcome);
  }

  // Writes one frame to its end before taking the next, so frames cannot mix on the stream. It
  // ends when the queue is empty, and the next enqueue starts a new one.
  static asio::awaitable<void> run_writer(std::shared_ptr<ConnectionState> self) {
    for (;;) {
      std::optional<WriteJob> next;
      {
        std::lock_guard lock(self->jobs_m);
        if (self->jobs.empty()) {
          self->writer_running = false;
          co_return;
        }
        next.emplace(std::move(self->jobs.front()));
        self->jobs.pop_front();
      }
      WriteJob& job = *next;
      // Handled before the state check, so the input is closed even on a connection that has
      // failed. Frames queued earlier have had their turn by now; those queued later find no
      // writer and are refused.
      if (job.close_input) {
        if (self->writer) {
          self->writer->shutdown_send();
          self->writer.reset();
        }
        job.done->send({});
        continue;
      }
      // Checked again because the connection may have closed while the job waited in the queue.
      if (auto failure = self->state_failure()) {
        job.done->send(std::unexpected(std::move(*failure)));
        continue;
      }
      if (!self->writer) {
        job.done->send(std::unexpected(HostClosed{}));
        continue;
      }
      boost::system::error_code e;
      co_await asio::async_write(*self->writer, asio::buffer(job.frame), asio::redirect_error(asio::use_awaitable, e));
      job.frame = std::string();
      if (!e) {
        job.done->send({});
      } else if (is_closed_stream(e)) {
        // close returns the reason that was kept, so the caller hears that one if the connection
        // had already ended for another.
        job.done->send(std::unexpected(self->close(HostClosed{})));
      } else {
        job.done->send(std::unexpected(
            self->close(HostFailed{"cannot write to the node host: " + core::io_error_text(std::error_code(e))})));
      }
    }
  }

  // A member coroutine that holds no shared pointer of its own, so the caller must keep the state
  // alive until it is done.
  asio::awaitable<HostWriteOutcome> write_frame(RpcMessage message) {
    if (auto failure = state_failure()) co_return std::unexpected(std::move(*failure));
    // Arguments of co_await calls are kept in locals: GCC 12 may destroy a temporary there twice.
    WriteJob job{frame_message(message)};
    co_return co_await enqueue(std::move(job));
  }

  // An exception from the handler's work becomes an internal error reply, so the host still gets
  // an answer; operation_aborted alone passes through without one.
  static asio::awaitable<void> answer_host_request(std::shared_ptr<ConnectionState> self, RpcId id,
                                                   asio::awaitable<HostRequestAnswer> work) {
    HostRequestAnswer answer;
    try {
      answer = co_await std::move(work);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the runtime is going away
      answer = std::unexpected(rpc_error_new(ErrorCode::internal, std::string("the engine failed to serve a request: ") + e.what()));
    } catch (const std::exception& e) {
      answer = std::unexpected(rpc_error_new(ErrorCode::internal, std::string("the engine failed to serve a request: ") + e.what()));
    }
    RpcMessage reply = answer ? RpcMessage(RpcResponse{std::move(id), std::move(*answer)})
                              : RpcMessage(RpcErrorResponse{std::move(id), std::move(answer).error()});
    (void)co_await self->write_frame(std::move(reply));
  }

  static asio::awaitable<void> answer_invalid_request(std::shared_ptr<ConnectionState> self, RpcId id, RpcError error) {
    RpcMessage reply = RpcErrorResponse{std::move(id), std::move(error)};
    (void)co_await self->write_frame(std::move(reply));
  }

  // Runs on the strand from the reader, so the next frame waits for it. Replies are therefore
  // spawned on the executor, while notifications and the call that creates a request's work run
  // right here, in order of arrival.
  void handle_host_message(std::string body) {
    HostMessage message = read_host_message(std::move(body));
    if (auto* invalid = std::get_if<AnswerInvalid>(&message)) {
      asio::co_spawn(executor, answer_invalid_request(shared_from_this(), std::move(invalid->id), std::move(invalid->error)),
                     asio::detached);
      return;
    }
    if (auto* broken = std::get_if<BreakConnection>(&message)) {
      close(HostFailed{std::move(broken->reason)});
      return;
    }
    std::visit(
        [&](auto&& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, RpcRequest>) {
            auto work = handler->handle_request(std::move(m.method), std::move(m.params));
            asio::co_spawn(executor, answer_host_request(shared_from_this(), std::move(m.id), std::move(work)),
                           asio::detached);
          } else if constexpr (std::is_same_v<M, RpcNotification>) {
            handler->handle_notification(std::move(m.method), std::move(m.params));
          } else if constexpr (std::is_same_v<M, RpcResponse>) {
            deliver_response(m.id, std::move(m.result));
          } else {
            // An error without an id cannot be matched to a request, so it ends the connection;
            // one with an id settles that request as a response would.
            if (!m.id)
              close(HostFailed{"the node host could not read a message: " + m.error.message});
            else
              deliver_response(*m.id, std::unexpected(HostRequestError(std::move(m.error))));
          }
        },
        std::get<RpcMessage>(std::move(message)));
  }

  static asio::awaitable<void> run_reader(std::shared_ptr<ConnectionState> self) {
    auto buffer = std::make_unique<std::array<char, kReadBuffer>>();
    // Lives across reads, so a frame that arrives in pieces can be put together over several
    // rounds.
    FrameDecoder decoder;
    for (;;) {
      if (self->closing.is_set()) break;
      boost::system::error_code e;
      std::size_t n = co_await self->reader->async_read_some(asio::buffer(*buffer), asio::redirect_error(asio::use_awaitable, e));
      if (self->closing.is_set()) break;
      if (e == asio::error::eof || (!e && n == 0)) {
        // The end between frames, and the end inside one, both close without a text.
        self->close(HostClosed{});
        break;
      }
      // The flag was just found unset, so the read was not cut short by close and reading goes on.
      if (e == asio::error::operation_aborted) continue;
      if (e) {
        self->close(HostFailed{"cannot read the node host's output: " + core::io_error_text(std::error_code(e))});
        break;
      }
      std::string_view input(buffer->data(), n);
      bool stop = false;
      while (!input.empty() && !stop) {
        // The frame just handled may have closed the connection; the rest of the buffer is then
        // dropped.
        if (self->closing.is_set()) {
          stop = true;
          break;
        }
        FrameStep step = decoder.decode(input);
        if (auto* body = std::get_if<std::string>(&step)) {
          self->handle_host_message(std::move(*body));
        } else if (auto* fault = std::get_if<FrameError>(&step)) {
          self->close(HostFailed{"the node host sent a malformed frame: " + fault->message});
          stop = true;
        } else {
          break;  // need more bytes
        }
      }
      if (stop) break;
    }
    // From here on a cancel posted by close finds no reader, which is why it tests for one.
    self->reader.reset();
  }
};

struct ConnectionAccess {
  static const std::shared_ptr<ConnectionState>& of(const HostConnection& c) { return c.state_; }
  static HostConnection make(std::shared_ptr<ConnectionState> s) { return HostConnection(std::move(s)); }
};

namespace {

asio::awaitable<HostOutcome> send_request(std::shared_ptr<ConnectionState> s, std::string method,
                                          std::optional<JsonValue> params, std::optional<StopSignal> stop) {
  auto registered = s->register_request();
  if (!registered) co_return std::unexpected(std::move(registered).error());
  auto [id, reply] = std::move(*registered);
  RpcMessage request = RpcRequest{id, std::move(method), std::move(params)};
  HostWriteOutcome written = co_await s->write_frame(std::move(request));
  if (!written) {
    // The write failed, so the entry is taken out here instead of waiting for a response.
    s->forget_request(id);
    co_return std::unexpected(std::move(written).error());
  }
  std::optional<HostOutcome> outcome;
  if (stop) {
    // A stop does not end the wait: it sends `$/cancel` with the id and then waits on for the
    // reply, which close also supplies if the host goes away. The race only borrows the slot, so
    // it can be awaited again after the stop has won.
    auto won = co_await race(RaceOrder::Random, borrow(reply), wait_stopped(*stop));
    if (won.index() == 0) {
      outcome = std::get<0>(std::move(won));
    } else {
      RpcMessage cancel = RpcNotification{"$/cancel", cancel_params_to_value(id)};
      (void)co_await s->write_frame(std::move(cancel));
      outcome = co_await borrow(reply);
    }
  } else {
    outcome = co_await borrow(reply);
  }
  // The slot was dropped without an answer, so the reason comes from the closing state, with
  // HostClosed where that holds no failure.
  if (!outcome) {
    std::lock_guard lock(s->m);
    if (auto* f = std::get_if<HostFailed>(&s->closing_state)) co_return std::unexpected(HostRequestError(*f));
    co_return std::unexpected(HostRequestError(HostClosed{}));
  }
  co_return std::move(*outcome);
}

}  // namespace
}  // namespace detail

using detail::ConnectionAccess;

const asio::any_io_executor& HostConnection::executor() const { return state_->executor; }

HostConnection start_host_connection(const asio::any_io_executor& executor, HostStreams streams,
                                     std::shared_ptr<HostMessageHandler> handler) {
  auto s = std::make_shared<detail::ConnectionState>(executor, std::move(handler));
  // Both streams are in place before the reader starts, because run_reader uses `reader` without
  // testing it. Sharing one strand lets reads, writes and cancels go without a lock.
  s->reader.emplace(s->strand, std::move(streams.read), streams.socket);
  s->writer.emplace(s->strand, std::move(streams.write), streams.socket);
  asio::co_spawn(s->strand, detail::ConnectionState::run_reader(s), asio::detached);
  return ConnectionAccess::make(std::move(s));
}

// The connection is taken by value, so the coroutine keeps the shared state alive while it is
// suspended.
asio::awaitable<HostOutcome> host_request(HostConnection conn, std::string method, std::optional<JsonValue> params) {
  co_return co_await detail::send_request(ConnectionAccess::of(conn), std::move(method), std::move(params), std::nullopt);
}

asio::awaitable<HostOutcome> host_request_until_stopped(HostConnection conn, std::string method,
                                                        std::optional<JsonValue> params, StopSignal stop) {
  co_return co_await detail::send_request(ConnectionAccess::of(conn), std::move(method), std::move(params),
                                          std::move(stop));
}

TaskHandle<HostOutcome> issue_host_request(const HostConnection& conn, std::string method,
                                           std::optional<JsonValue> params, std::optional<StopSignal> stop) {
  auto s = ConnectionAccess::of(conn);
  // Copied out first, because `s` is moved into the closure within the same call.
  auto executor = s->executor;
  return spawn_task(executor, [s = std::move(s), method = std::move(method), params = std::move(params),
                               stop = std::move(stop)]() mutable {
    return detail::send_request(std::move(s), std::move(method), std::move(params), std::move(stop));
  });
}

asio::awaitable<HostWriteOutcome> notify_host(HostConnection conn, std::string method, std::optional<JsonValue> params) {
  RpcMessage note = RpcNotification{std::move(method), std::move(params)};
  co_return co_await ConnectionAccess::of(conn)->write_frame(std::move(note));
}

HostRequestError close_connection(const HostConnection& conn, ClosingReason reason) {
  return ConnectionAccess::of(conn)->close(std::move(reason));
}

void end_connection(const HostConnection& conn) { (void)close_connection(conn, HostClosed{}); }

asio::awaitable<void> close_host_input(HostConnection conn) {
  // Takes its place in the same queue as the frames, so it completes after those queued before it.
  detail::WriteJob job{{}, true};
  (void)co_await ConnectionAccess::of(conn)->enqueue(std::move(job));
}

FlagWait wait_until_closed(const HostConnection& conn) {
  return wait_flag_raised(ConnectionAccess::of(conn)->closing.subscribe());
}

bool conn_is_open(const HostConnection& conn) { return !conn_state_failure(conn); }

std::optional<HostRequestError> conn_state_failure(const HostConnection& conn) {
  return ConnectionAccess::of(conn)->state_failure();
}

// An open connection reads as HostClosed too; conn_state_failure tells the two apart.
HostRequestError conn_state_read(const HostConnection& conn) {
  auto failure = conn_state_failure(conn);
  if (failure && std::holds_alternative<HostFailed>(*failure)) return std::move(*failure);
  return HostClosed{};
}

// One more than the last id handed out, so 1 before the first request.
std::int64_t conn_next_id(const HostConnection& conn) {
  auto& s = ConnectionAccess::of(conn);
  std::lock_guard lock(s->m);
  return s->next_id;
}

}  // namespace zu::runtime

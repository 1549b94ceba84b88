// One connection's coroutine: read a request under the limits, answer it through the service, write
// the answer, and go on while the connection is kept alive.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "viewer/http/answer.hpp"
#include "viewer/http/server_core.hpp"

namespace zu::viewer {

namespace {

// The bytes of an answer's status line and header fields: the server adds the framing a handler leaves
// out (content-length, connection) and never lets a field break the head.
bool safe_field_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}
bool safe_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 32 && b < 127 && b != ':';
  });
}


// Whether an answer of this status carries a body (not 1xx, 204 or 304).
bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// The head of the answer. A HEAD request's answer keeps the length its GET body would have; a field
// whose name or value holds a line break or a control byte is left out.
std::string answer_head(const Answer& answer, bool close, unsigned request_version) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(answer.status));
  head.append(reason.empty() ? std::string_view("Unknown") : std::string_view(reason.data(), reason.size()));
  head += "\r\n";
  bool has_length = false, has_connection = false;
  for (const auto& [name, value] : answer.headers) {
    if (!safe_field_name(name) || !safe_field_text(value)) continue;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    if (lower == "content-length") has_length = true;
    if (lower == "connection") has_connection = true;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_length && status_has_body(answer.status))
    head.append("content-length: ").append(std::to_string(answer.body_size())).append("\r\n");
  if (!has_connection) {
    if (close) head += "connection: close\r\n";
    else if (request_version == 10) head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// File bodies are read in pieces of at most this many bytes, several pieces per pool task.
constexpr std::size_t kFilePiece = 4096;
constexpr std::size_t kFileBatch = 16 * kFilePiece;
constexpr std::size_t kReadPiece = 4096;

// Writes every byte, each write allowed the stall time to make progress.
asio::awaitable<bool> write_all(Connection& c, std::array<asio::const_buffer, 2> buffers,
                                std::chrono::milliseconds stall) {
  while (asio::buffer_size(buffers) > 0) {
    c.stream.expires_after(stall);
    auto [ec, n] = co_await c.stream.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    for (auto& b : buffers) {
      std::size_t step = std::min(n, b.size());
      b += step;
      n -= step;
    }
  }
  c.stream.expires_never();
  co_return true;
}

asio::awaitable<bool> stream_file(HttpServer::Core& core, Connection& c, const FileSlice& slice) {
  auto buffer = std::make_shared<std::vector<char>>(std::min<std::uint64_t>(kFileBatch, slice.length));
  std::uint64_t position = slice.offset;
  std::uint64_t remaining = slice.length;
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer->size()));
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto read_pieces = [file = slice.file, buffer, position, want]() -> std::size_t {
      std::size_t done = 0;
      while (done < want) {
        std::size_t piece = std::min(kFilePiece, want - done);
        ssize_t got = ::pread(file->get(), buffer->data() + done, piece, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
      }
      return done;
    };
    auto read = co_await core.pool.run(std::move(read_pieces));
    // A failed or short read after the head was sent can only end the connection.
    if (!read || *read == 0) co_return false;
    if (!co_await write_all(c, {asio::buffer(buffer->data(), *read), asio::const_buffer()}, core.limits.write_stall_time))
      co_return false;
    if (*read < want) co_return false;
    position += *read;
    remaining -= *read;
  }
  co_return true;
}

asio::awaitable<bool> write_answer(HttpServer::Core& core, Connection& c, const Answer& answer, bool head_request,
                                   bool close, unsigned version) {
  std::string head = answer_head(answer, close, version);
  bool send_body = !head_request && status_has_body(answer.status);
  const auto* file = std::get_if<FileSlice>(&answer.body);
  if (!send_body || !file) {
    std::string_view body;
    if (send_body) {
      if (const auto* s = std::get_if<std::string>(&answer.body)) body = *s;
      else if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&answer.body); shared && *shared)
        body = **shared;
      else if (const auto* v = std::get_if<std::string_view>(&answer.body)) body = *v;
    }
    co_return co_await write_all(c, {asio::buffer(head), asio::buffer(body.data(), body.size())},
                                 core.limits.write_stall_time);
  }
  if (!co_await write_all(c, {asio::buffer(head), asio::const_buffer()}, core.limits.write_stall_time)) co_return false;
  co_return co_await stream_file(core, c, *file);
}

unsigned refusal_status(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// A parse failure is the client's fault and gets an answer; the connection itself failing does not.
bool is_parse_failure(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Sends the rest, then reads and drops what the client still sends for a moment, so that a reset does
// not destroy the answer before the client has read it.
asio::awaitable<void> close_connection(HttpServer::Core& core, Connection& c) {
  boost::system::error_code ignored;
  // A connection shed for its place has no answer to linger for.
  if (!core.cancelled && !c.give_up && c.stream.socket().is_open()) {
    c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    c.stream.expires_after(core.limits.linger_time);
    for (;;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec || core.cancelled) break;
    }
  }
  c.stream.socket().close(ignored);
}

// Reads until the parser has the whole head, one read at a time, so that a connection asked to give
// up its place goes between any two reads (a cancel alone misses a read that has completed but not yet
// resumed the coroutine); the read's or the parser's error, or operation_aborted when it gave up.
asio::awaitable<boost::system::error_code> read_head(Connection& c, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_header_done()) co_return boost::system::error_code();
      if (ec && ec != http::error::need_more) co_return ec;
    }
    if (c.give_up) co_return asio::error::operation_aborted;
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(kReadPiece), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof)
      co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Core> core, std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  const ServerLimits& limits = core->limits;
  const auto accepted = std::chrono::steady_clock::now();
  // A head since it was accepted.
  c.phase.store(Connection::Phase::Head, std::memory_order_relaxed);
  if (core->waiting_for_slot) core->wake_accept_loop();  // one more that may give up its place
  bool first = true;
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      if (!first) {
        c.set_idle(true);
        if (core->waiting_for_slot) core->wake_accept_loop();
      }
      // With no read in progress, what the socket holds is all that has arrived: a request that has
      // is answered, whoever asked for the place.
      boost::system::error_code unread;
      const bool quiet = c.stream.socket().available(unread) == 0;
      if ((core->stopping || c.close_after_answer || c.give_up) && quiet) break;
      // A client that connects and says nothing gets the head's time, not the idle time of one that
      // was answered.
      c.stream.expires_after(first ? limits.head_time : limits.idle_time);
      auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(kReadPiece), asio::as_tuple(asio::use_awaitable));
      // A read cancelled for the place or the stop ends the connection, with no answer to linger for;
      // one whose bytes came first, though the cancel found it queued, goes on to its answer.
      if (ec == asio::error::operation_aborted) {
        boost::system::error_code ignored;
        c.stream.socket().close(ignored);
      }
      if (ec) break;
      buffer.commit(n);
    }
    // A new connection's head began when it was accepted.
    if (first) c.idle = false;
    else c.set_idle(false);
    // Asked while idle, a request that came first keeps the place; a new connection keeps it only if
    // its whole head comes before its next read.
    if (c.give_up && !first) {
      c.give_up = false;
      core->eviction_declined(c);
    }

    const auto began = std::chrono::steady_clock::now();
    const auto request_deadline = began + limits.request_time;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
    parser.body_limit(limits.body_bytes);
    c.stream.expires_at(std::min((first ? accepted : began) + limits.head_time, request_deadline));
    boost::system::error_code read_error = co_await read_head(c, buffer, parser);
    if (!read_error && !parser.is_done()) {
      c.stream.expires_at(request_deadline);
      std::tie(read_error, std::ignore) =
          co_await http::async_read(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    }
    c.stream.expires_never();
    first = false;
    if (!read_error) {
      c.enter(Connection::Phase::Busy);
      if (c.give_up) {
        c.give_up = false;
        core->eviction_declined(c);
      }
    }
    if (read_error) {
      if (is_parse_failure(read_error))
        co_await write_answer(*core, c, plain_answer(refusal_status(read_error), "Bad Request"), false, true, 11);
      break;
    }

    auto message = parser.release();
    auto target = parse_request_target(message.target());
    if (!target) {
      co_await write_answer(*core, c, plain_answer(400, "Bad Request"), false, true, 11);
      break;
    }
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::move(target->target);
    request.target_authority = std::move(target->authority);
    request.version = message.version();
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    bool keep_alive = message.keep_alive();

    std::optional<Answer> answer;
    try {
      answer.emplace(co_await core->service(request));
    } catch (...) {
    }
    if (core->cancelled) break;  // a cancelled server sends nothing more
    if (!answer) answer.emplace(plain_answer(500, "Internal Server Error"));

    keep_alive = keep_alive && !core->stopping && !c.close_after_answer;
    if (!co_await write_answer(*core, c, *answer, request.is_head(), !keep_alive, request.version)) {
      boost::system::error_code ignored;
      c.stream.socket().close(ignored);
      break;
    }
    if (!keep_alive) break;
  }
  co_await close_connection(*core, c);
}

}  // namespace zu::viewer

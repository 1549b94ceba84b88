/*
 * Sends one request to a run's owner over its Unix socket and returns the checked reply, or a
 * failure that tells how far the exchange got. exchange_control_request does the checks that need
 * no connection, then blocks while a private io_context runs the run_exchange coroutine under a
 * time bound. The coroutine notes its progress in Marks, which the caller still holds if the
 * coroutine is abandoned. A reply that parses must also pass check_reply before it is handed on.
 */
#include "runtime/control/control_exchange.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/control/bounded_exchange.hpp"

namespace zu::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

// Errors come back as values instead of exceptions, so each step can turn its own failure into the
// fitting code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class... Words>
bool one_of(std::string_view word, Words... words) {
  return ((word == words) || ...);
}

// What the exchange reached, kept outside it so an abandoned exchange still tells.
struct Marks {
  bool connected = false;
  // Set when the connect shows that nobody is behind the socket. wait_for_completion stops polling
  // on it, while other failures let it try again.
  bool owner_gone = false;
};

// Steps 5 to 8: connect, send with the end of writing, read the answer to the owner's close.
asio::awaitable<std::expected<Reply, ControlCode>> run_exchange(fs::path socket_path, std::string request, Marks& marks) {
  auto executor = co_await asio::this_coro::executor;
  // SOCK_CLOEXEC applies from creation, leaving no moment in which a child process could inherit
  // the descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(ControlCode::Unavailable);
  Local::socket socket(executor);
  boost::system::error_code e;
  // After a successful assign the socket object owns the descriptor and closes it when the
  // coroutine ends. Until then it has to be closed by hand.
  socket.assign(Local(), fd, e);
  if (e) {
    ::close(fd);
    co_return std::unexpected(ControlCode::Unavailable);
  }
  Local::endpoint endpoint(socket_path.native());
  auto [connect_error] = co_await socket.async_connect(endpoint, kAwait);
  if (connect_error) {
    // A refused connection means the socket file has no listener, and ENOENT means the file went
    // away after the caller's check. Other errors say nothing about the owner, so the mark stays
    // false.
    if (connect_error == boost::asio::error::connection_refused || connect_error == boost::asio::error::not_found ||
        connect_error.value() == ENOENT)
      marks.owner_gone = true;
    co_return std::unexpected(ControlCode::Unavailable);
  }
  // A connection that completes after the deadline abandoned the exchange was never reached.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(ControlCode::Unavailable);
  marks.connected = true;
  // From here on the owner may have read the request, so a broken exchange is
  // AcknowledgmentUnknown and no longer Unavailable.
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kAwait);
  if (write_error || written != request.size()) co_return std::unexpected(ControlCode::AcknowledgmentUnknown);
  // Closing just the sending side marks the end of the request for the owner and keeps the reading
  // side open for its answer.
  socket.shutdown(Local::socket::shutdown_send, e);
  if (e) co_return std::unexpected(ControlCode::AcknowledgmentUnknown);
  std::string answer;
  std::array<char, 4096> chunk;
  // The loop stops as soon as the answer passes the limit, so an endless answer cannot fill
  // memory: it exceeds the limit by at most one 4096-byte chunk.
  while (answer.size() <= kControlRecordLimit) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    answer.append(chunk.data(), n);
    if (read_error == asio::error::eof) break;
    if (read_error) co_return std::unexpected(ControlCode::AcknowledgmentUnknown);
  }
  if (answer.size() > kControlRecordLimit) co_return std::unexpected(ControlCode::UnsupportedVersion);
  auto reply = read_reply_record(answer);
  if (!reply) co_return std::unexpected(ControlCode::UnsupportedVersion);
  co_return std::move(*reply);
}

}  // namespace

std::expected<void, ControlCode> check_reply(const Reply& reply, const Owner& owner, std::string_view operation) {
  // Identity comes first: a reply from another folder, plan, invocation or owner is Unauthorized
  // whatever its words say. A wrong word or combination from the right owner is
  // UnsupportedVersion.
  if (reply.version != 1 || reply.folder_digest != owner.folder_digest || reply.plan != owner.plan ||
      reply.invocation_id != owner.invocation_id || reply.owner_nonce != owner.owner_nonce)
    return std::unexpected(ControlCode::Unauthorized);
  auto unsupported = std::unexpected(ControlCode::UnsupportedVersion);
  if (!one_of(reply.outcome, "error", "accepted", "inspected", "finishing", "already_terminal", "already_requested"))
    return unsupported;
  if (!one_of(reply.request_status, "unknown", "not_accepted", "accepted")) return unsupported;
  if (!one_of(reply.phase, "running", "terminal", "finishing", "record_error", "cancel_requested")) return unsupported;
  // A code must be there exactly when the outcome is "error", so both "accepted" with a code and
  // "error" without one are refused.
  if (reply.code.has_value() != (reply.outcome == "error")) return unsupported;
  if (reply.code && !known_refusal_code(*reply.code)) return unsupported;
  if (operation == "inspect" && !one_of(reply.outcome, "error", "inspected")) return unsupported;
  if (operation == "cancel") {
    if (reply.outcome == "inspected") return unsupported;
    // An outcome "already_requested" with status "not_accepted" contradicts itself and is refused,
    // while "finishing" and "already_terminal" may come with any of the three statuses.
    if (one_of(reply.outcome, "accepted", "already_requested") && reply.request_status != "accepted") return unsupported;
  }
  return {};
}

std::expected<Reply, ExchangeFailure> exchange_control_request(const Owner& owner, std::string_view operation,
                                                               std::string_view source,
                                                               std::chrono::nanoseconds allowed, const fs::path& base) {
  auto directory = open_control_directory(false, base);
  if (!directory) return std::unexpected(ExchangeFailure{directory.error()});
  fs::path socket_path = *directory / owner.socket;
  switch (check_private_socket(socket_path)) {
    case SocketCheck::Private: break;
    // The flags say not connected but owner gone, which ends a waiting cancel's polling instead of
    // letting it run to the deadline.
    case SocketCheck::Missing: return std::unexpected(ExchangeFailure{ControlCode::Unavailable, false, true});
    case SocketCheck::Unexaminable:
    case SocketCheck::NoUserId: return std::unexpected(ExchangeFailure{ControlCode::Unavailable});
    case SocketCheck::NotPrivate: return std::unexpected(ExchangeFailure{ControlCode::Unauthorized});
  }
  Request request{1, std::string(operation), owner.folder_digest, owner.plan, owner.invocation_id,
                  owner.owner_nonce, owner.token, std::string(source)};
  std::string text = write_request_record(request);
  if (text.size() > kControlRecordLimit) return std::unexpected(ExchangeFailure{ControlCode::RecordError});
  // The path needs room for its terminating null. Where sun_path has 108 bytes, as on Linux, 107
  // characters still fit and 108 are refused.
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(ExchangeFailure{ControlCode::Unavailable});

  // Declared outside the try block because the coroutines hold references to both: they must
  // outlive the io_context, which destroys any unfinished coroutine with itself.
  Marks marks;
  using Outcome = std::variant<std::expected<Reply, ControlCode>, ExchangeElapsed>;
  std::optional<Outcome> outcome;
  try {
    asio::io_context io(1);
    RuntimeScope scope(io.get_executor());
    auto exchange = run_exchange(socket_path, std::move(text), marks);
    // The lambda captures nothing and takes all it needs as parameters, since those live in the
    // coroutine's frame while captures would live in the lambda object.
    auto bounded = [](asio::awaitable<std::expected<Reply, ControlCode>> exchange, std::chrono::nanoseconds allowed,
                      std::optional<Outcome>& out) -> asio::awaitable<void> {
      out.emplace(co_await bounded_control_exchange(allowed, std::move(exchange)));
    };
    asio::co_spawn(io, bounded(std::move(exchange), allowed, outcome), asio::detached);
    io.run();
  } catch (...) {
    // An exception counts as no outcome and is reported as Unavailable, with whatever the marks
    // had recorded by then.
    outcome.reset();
  }
  if (!outcome) return std::unexpected(ExchangeFailure{ControlCode::Unavailable, marks.connected, marks.owner_gone});
  if (std::holds_alternative<ExchangeElapsed>(*outcome)) {
    // A cancel that ran out of time after connecting may have taken effect, so its acceptance is
    // unknown. An inspect changes nothing and is simply Unavailable.
    ControlCode code = operation == "cancel" && marks.connected ? ControlCode::AcknowledgmentUnknown : ControlCode::Unavailable;
    return std::unexpected(ExchangeFailure{code, marks.connected, marks.owner_gone});
  }
  auto& finished = std::get<0>(*outcome);
  if (!finished) return std::unexpected(ExchangeFailure{finished.error(), marks.connected, marks.owner_gone});
  // The owner did answer, so the failure says connected and not gone even though the reply itself
  // is refused.
  if (auto checked = check_reply(*finished, owner, operation); !checked)
    return std::unexpected(ExchangeFailure{checked.error(), true, false});
  return std::move(*finished);
}

}  // namespace zu::runtime

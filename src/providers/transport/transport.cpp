/*
 * Joins coroutines and handlers to the transport interface and supplies the transport used when
 * the network is off. Two coroutine wrappers await async_send and differ in how they report a
 * cancelled send: one returns none, the other an error value. A finished outcome reaches its
 * handler through a post to the executor.
 */
#include "providers/transport/transport.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text/ascii.hpp"
#include "providers/transport/prepared_request.hpp"

namespace zu::providers {

boost::asio::awaitable<std::optional<SendOutcome>> poll_transport_send(Transport& transport, HttpRequest request,
                                                                       std::shared_ptr<BodySink> sink) {
  // Named before the co_await: g++ 12 may destroy a temporary inside the expression twice.
  auto send = async_send(transport, std::move(request), std::move(sink),
                         boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ec, outcome] = co_await std::move(send);
  if (ec) co_return std::nullopt;
  co_return std::move(outcome);
}

void complete_send_later(boost::asio::any_io_executor executor, SendHandler handler, boost::system::error_code ec,
                         SendOutcome outcome) {
  boost::asio::post(executor, [h = std::move(handler), ec, o = std::move(outcome)]() mutable {
    // Cleared before the handler runs, so a later cancellation signal does not reach a callback
    // left by the finished send.
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec, std::move(o));
  });
}

bool network_enabled(const core::EnvironmentSource& environment) {
  std::optional<std::string> value = environment.get("VELTO_ZU_NETWORK");
  // " OFF " switches the network off; "0" or "false" leaves it on.
  return !value || !core::ascii_iequal(core::trim_ascii_space(*value), "off");
}

void OfflineTransport::start_send(HttpRequest request, std::shared_ptr<BodySink>, boost::asio::any_io_executor executor,
                                  SendHandler handler) {
  // The URL check comes first, so a bad URL gets its own error rather than the one about the
  // network.
  auto checked = check_request_url(request);
  SendOutcome outcome = checked ? SendOutcome(std::unexpected(TransportError{
                                      TransportErrorKind::Invalid, "the network is off (VELTO_ZU_NETWORK=off)", false}))
                                : SendOutcome(std::unexpected(std::move(checked).error()));
  // The error code stays empty because it is kept for cancellation; the failure travels in the
  // outcome. Posting keeps the promise that the handler does not run inside start_send.
  complete_send_later(std::move(executor), std::move(handler), {}, std::move(outcome));
}

boost::asio::awaitable<SendOutcome> send_awaitable(Transport& transport, HttpRequest request) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec, outcome] = co_await async_send(transport, std::move(request), token);
  // The true marks the request as possibly sent.
  if (ec) co_return std::unexpected(TransportError{TransportErrorKind::Broken, "the send was cancelled", true});
  co_return std::move(outcome);
}

}  // namespace zu::providers

/*
 * Awaits one send and returns its outcome as a value; as_tuple delivers the error code as a result
 * instead of throwing it, and a set code becomes a Broken error marked as sent.
 */
#include "providers/transport/send_awaitable.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zu::providers {

boost::asio::awaitable<SendOutcome> send_awaitable(Transport& transport, HttpRequest request) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec, outcome] = co_await async_send(transport, std::move(request), token);
  if (ec) co_return std::unexpected(TransportError{TransportErrorKind::Broken, "the send was cancelled", true});
  co_return std::move(outcome);
}

}  // namespace zu::providers

#include "providers/transport/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec, std::move(o));
  });
}

}  // namespace zu::providers

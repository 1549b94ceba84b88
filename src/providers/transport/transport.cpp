#include "providers/transport/transport.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace zu::providers {

void complete_send_later(boost::asio::any_io_executor executor, SendHandler handler, boost::system::error_code ec,
                         SendOutcome outcome) {
  boost::asio::post(executor, [h = std::move(handler), ec, o = std::move(outcome)]() mutable {
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec, std::move(o));
  });
}

}  // namespace zu::providers

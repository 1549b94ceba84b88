#pragma once
// One send awaited from a coroutine: the outcome as a value, never an exception. A send cancelled
// with its coroutine comes back as a failure after sending, since nobody can say how far it got.

#include <boost/asio/awaitable.hpp>

#include "providers/transport/transport.hpp"

namespace zu::providers {

boost::asio::awaitable<SendOutcome> send_awaitable(Transport& transport, HttpRequest request);

}  // namespace zu::providers

#pragma once
// The HTTP sender every adapter shares. `async_send` is an Asio operation that completes on the
// caller's executor with (error_code, SendOutcome): the error code is operation_aborted only when
// the send was cancelled or the transport destroyed; every other failure is a TransportError value.
// Beside the interface: the transport that sends nothing, and one send awaited as a value.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "core/util/environment.hpp"
#include "providers/transport/http_request.hpp"

namespace zu::providers {

// Where a send puts the answer's body instead of memory. Called on the transport's own thread, one
// piece after the other; false stops the exchange ("could not be read").
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

using SendSignature = void(boost::system::error_code, SendOutcome);
using SendHandler = boost::asio::any_completion_handler<SendSignature>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Takes the request; the handler runs later on `executor` (the handler's own), never inside this call.
  virtual void start_send(HttpRequest request, std::shared_ptr<BodySink> sink, boost::asio::any_io_executor executor,
                          SendHandler handler) = 0;
};

template <typename Token>
auto async_send(Transport& transport, HttpRequest request, std::shared_ptr<BodySink> sink, Token&& token) {
  return boost::asio::async_initiate<Token, SendSignature>(
      [&transport](auto handler, HttpRequest r, std::shared_ptr<BodySink> s) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        transport.start_send(std::move(r), std::move(s), std::move(ex), SendHandler(std::move(handler)));
      },
      token, std::move(request), std::move(sink));
}

template <typename Token>
auto async_send(Transport& transport, HttpRequest request, Token&& token) {
  return async_send(transport, std::move(request), nullptr, std::forward<Token>(token));
}

// The wait for one send from a coroutine: the outcome, or none when the awaiting coroutine was
// cancelled (the exchange is abandoned and its connection closed). The caller returns at once then.
boost::asio::awaitable<std::optional<SendOutcome>> poll_transport_send(Transport& transport, HttpRequest request,
                                                                       std::shared_ptr<BodySink> sink = nullptr);

// Posts the outcome to the executor, clearing the handler's cancellation slot first.
void complete_send_later(boost::asio::any_io_executor executor, SendHandler handler, boost::system::error_code ec,
                         SendOutcome outcome);

// False when VELTO_ZU_NETWORK, trimmed, is "off" in any case; unset, empty or anything else is on.
bool network_enabled(const core::EnvironmentSource& environment);

// The transport of an engine whose network is switched off: the URL rules still apply, then every
// request fails before anything is sent.
class OfflineTransport final : public Transport {
 public:
  void start_send(HttpRequest request, std::shared_ptr<BodySink> sink, boost::asio::any_io_executor executor,
                  SendHandler handler) override;
};

// One send awaited from a coroutine: the outcome as a value, never an exception. A send cancelled
// with its coroutine comes back as a failure after sending, since nobody can say how far it got.
boost::asio::awaitable<SendOutcome> send_awaitable(Transport& transport, HttpRequest request);

}  // namespace zu::providers

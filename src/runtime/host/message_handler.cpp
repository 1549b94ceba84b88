/*
 * Answers requests for which the engine offers no service: the coroutine builds its
 * method_not_found error once awaited, and the factory makes a new handler per call.
 */
#include "runtime/host/message_handler.hpp"

namespace zu::runtime {

boost::asio::awaitable<HostRequestAnswer> NoRequestHandler::handle_request(std::string method,
                                                                          std::optional<core::JsonValue>) {
  co_return std::unexpected(rpc_error_new(ErrorCode::method_not_found, "the engine serves no " + method + " here"));
}

std::shared_ptr<HostMessageHandler> no_request_handler() { return std::make_shared<NoRequestHandler>(); }

}  // namespace zu::runtime

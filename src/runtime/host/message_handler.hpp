#pragma once
// What serves the requests and notifications a node host sends the engine. `handle_request` returns
// lazy work (nothing runs until the connection awaits it, in a task of its own); `handle_notification`
// runs in line on the connection's reader and must not wait.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

using HostRequestAnswer = std::expected<core::JsonValue, RpcError>;

class HostMessageHandler {
 public:
  virtual ~HostMessageHandler() = default;
  virtual boost::asio::awaitable<HostRequestAnswer> handle_request(std::string method,
                                                                  std::optional<core::JsonValue> params) = 0;
  virtual void handle_notification(std::string method, std::optional<core::JsonValue> params) = 0;
};

// Serves nothing: every request gets -32601 "the engine serves no <method> here", every notification
// is dropped. Used where the engine has nothing to offer a host (planning, stand-ins).
class NoRequestHandler final : public HostMessageHandler {
 public:
  boost::asio::awaitable<HostRequestAnswer> handle_request(std::string method,
                                                          std::optional<core::JsonValue> params) override;
  void handle_notification(std::string, std::optional<core::JsonValue>) override {}
};

std::shared_ptr<HostMessageHandler> no_request_handler();

}  // namespace zu::runtime

#pragma once
// One JSON-RPC 2.0 message of the node protocol, exactly one of four kinds, and its codec: the strict
// reader of a received message and the writer with the fixed member order ("jsonrpc" first, then the
// kind's members). Params are kept as received; an absent params and a null one stay apart.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "runtime/protocol/rpc_error.hpp"
#include "runtime/protocol/rpc_id.hpp"

namespace zu::runtime {

struct RpcRequest {
  RpcId id;
  std::string method;
  std::optional<core::JsonValue> params;  // an object, an array or null when present
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcNotification {
  std::string method;
  std::optional<core::JsonValue> params;
  friend bool operator==(const RpcNotification&, const RpcNotification&) = default;
};

struct RpcResponse {
  RpcId id;
  core::JsonValue result;
  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

// An absent id is written and read as null: the sender could not tell which request failed.
struct RpcErrorResponse {
  std::optional<RpcId> id;
  RpcError error;
  friend bool operator==(const RpcErrorResponse&, const RpcErrorResponse&) = default;
};

using RpcMessage = std::variant<RpcRequest, RpcNotification, RpcResponse, RpcErrorResponse>;

// Reads one received message, consuming it. A refusal is an invalid_request (-32600) error with the
// refusal text and no data; it carries no id.
std::expected<RpcMessage, RpcError> message_from_value(core::JsonValue value);
core::JsonValue message_to_value(const RpcMessage& message);
// Appends the compact text of message_to_value(message) without building the object.
void write_message(std::string& out, const RpcMessage& message);

}  // namespace zu::runtime

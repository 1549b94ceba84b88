#pragma once
// The error member of an error response: code, message and optional data, in that order on the wire.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/protocol/error_code.hpp"

namespace zu::runtime {

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<core::JsonValue> data;  // an object when read from the wire
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

RpcError rpc_error_new(ErrorCode kind, std::string message);
// The same error with its data replaced.
RpcError rpc_error_with_data(RpcError error, core::JsonValue data);
std::optional<ErrorCode> rpc_error_code_kind(const RpcError& error);

// An invalid_request (-32600) refusal of the envelope's readers, without data.
RpcError envelope_refusal(std::string message);

// Reads the error member: an object of code (an integer by the id rules), a non-empty message text and
// an optional object data. Refusals are envelope refusals.
std::expected<RpcError, RpcError> rpc_error_from_value(core::JsonValue value);
core::JsonValue rpc_error_to_value(const RpcError& error);

}  // namespace zu::runtime

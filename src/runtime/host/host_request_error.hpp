#pragma once
// Why a request to a node host, or a write to it, did not succeed: the connection closed without a
// failure text, it failed with one, or the host answered with an error object.

#include <expected>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

struct HostClosed {
  friend bool operator==(HostClosed, HostClosed) = default;
};

struct HostFailed {
  std::string text;
  friend bool operator==(const HostFailed&, const HostFailed&) = default;
};

using HostRequestError = std::variant<HostClosed, HostFailed, RpcError>;

// The outcome of one request: the response's result, or why there is none.
using HostOutcome = std::expected<core::JsonValue, HostRequestError>;
using HostWriteOutcome = std::expected<void, HostRequestError>;

// How a connection ended, once it has: a closing reason is `HostClosed` or `HostFailed`.
using ClosingReason = std::variant<HostClosed, HostFailed>;

}  // namespace zu::runtime

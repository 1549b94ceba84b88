#pragma once
// A request id of the node protocol: a signed 64-bit integer or any text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"

namespace zu::runtime {

struct RpcError;

using RpcId = std::variant<std::int64_t, std::string>;

// The id rules: a text as it is; an integer that fits 64 signed bits; a float of magnitude at most 2^53
// without a fraction (7.0 is 7, -0.0 is 0). Refusals have code -32600 and no data.
std::expected<RpcId, RpcError> rpc_id_from_value(const core::JsonValue& value);
core::JsonValue rpc_id_to_value(const RpcId& id);
// The integer in decimal, or the text escaped-quoted.
std::string rpc_id_text(const RpcId& id);
// The number part of the id rules, which the code of an error member follows too.
std::optional<std::int64_t> integer_of_number(const core::JsonValue& number);

}  // namespace zu::runtime

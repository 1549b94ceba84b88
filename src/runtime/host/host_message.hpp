#pragma once
// What a host connection makes of one received frame body, before any routing: a message, an error
// answer owed to a request that could be named although its message could not be read (the connection
// goes on), or the text with which the connection fails. Bodies are judged in order: UTF-8, the strict
// JSON parse, then the envelope.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/protocol/rpc_message.hpp"

namespace zu::runtime {

// Answer the request `id` with `error` and go on.
struct AnswerInvalid {
  RpcId id;
  RpcError error;
  friend bool operator==(const AnswerInvalid&, const AnswerInvalid&) = default;
};

// The connection fails with this text.
struct BreakConnection {
  std::string reason;
  friend bool operator==(const BreakConnection&, const BreakConnection&) = default;
};

using HostMessage = std::variant<RpcMessage, AnswerInvalid, BreakConnection>;

HostMessage read_host_message(std::string body);

// The id of a request in bytes that are not I-JSON, from a scan of the top-level members of one object:
// exactly one "method" and exactly one "id" member, whose value parses as an id. Bytes after the
// closing brace are not looked at.
std::optional<RpcId> salvage_request_id(std::string_view bytes);

}  // namespace zu::runtime

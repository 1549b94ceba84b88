/*
 * Builds the coded failures of a paid call, filling the error data from the call's description
 * before the members a particular failure adds. `call_failed_error` only words the message and
 * goes through `paid_call_error`, so its data has the same shape.
 */
#include "runtime/calls/call_failure.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

namespace {

// {"capability", "route" when known, "key" when known}.
JsonObject call_error_data(std::string_view capability, const std::optional<std::string>& route,
                           const std::optional<std::string>& key) {
  JsonObject data;
  data.insert({"capability", JsonValue(capability)});
  // An unknown route or key is left out rather than written as null.
  if (route) data.insert({"route", JsonValue(*route)});
  if (key) data.insert({"key", JsonValue(*key)});
  return data;
}

JsonObject call_error_data(const CallDescription& call) { return call_error_data(call.capability, call.route, call.key); }

}  // namespace

CallFailure paid_call_error(const CallDescription& call, ErrorCode code, std::string message, JsonObject extra) {
  JsonObject data = call_error_data(call);
  for (auto& [name, value] : extra) data.insert({name, value});
  RpcError error = rpc_error_new(code, std::move(message));
  error.data = JsonValue(std::move(data));
  return CallFailure::coded(std::move(error));
}

CallFailure call_failed_error(const CallDescription& call, std::string_view detail) {
  // For `agent.turn` on `m@p` with the detail `timeout`, the message is "agent.turn on m@p failed:
  // timeout".
  return paid_call_error(call, ErrorCode::call_failed,
                         fmt::format("{} on {} failed: {}", call.capability, call.route.value_or(""), detail));
}

}  // namespace zu::runtime

/*
 * Makes, reads and writes the error object of a response. Every refusal raised while reading goes
 * through envelope_refusal, so a malformed error is itself reported as an invalid_request error.
 * The reader consumes its value: it checks each member before moving it into the RpcError. The id
 * and message readers use envelope_refusal too.
 */
#include "runtime/protocol/rpc_error.hpp"

#include "core/text/escaped.hpp"
#include "runtime/protocol/rpc_id.hpp"

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

RpcError rpc_error_new(ErrorCode kind, std::string message) {
  return {error_code_value(kind), std::move(message), std::nullopt};
}

RpcError rpc_error_with_data(RpcError error, JsonValue data) {
  error.data = std::move(data);
  return error;
}

// The reader below accepts any integer code that fits 64 signed bits, so an empty result means a
// code without a kind, not a malformed error.
std::optional<ErrorCode> rpc_error_code_kind(const RpcError& error) {
  // Only -32700, -32600..-32602 and -32099..-32000 hold codes of the table.
  return error_code_kind(error.code);
}

RpcError envelope_refusal(std::string message) {
  return rpc_error_new(ErrorCode::invalid_request, std::move(message));
}

std::expected<RpcError, RpcError> rpc_error_from_value(JsonValue value) {
  if (!value.is_object()) return std::unexpected(envelope_refusal("an error is an object {code, message, data?}"));
  JsonObject& object = value.as_object();
  // Unknown names are looked for before missing ones: {"code":1,"extra":2} is refused for extra,
  // not for its absent message.
  for (const auto& [name, member] : object) {
    if (name != "code" && name != "message" && name != "data")
      return std::unexpected(envelope_refusal("an error has an unknown member " + core::escaped_quote(name)));
  }
  RpcError error;
  const JsonValue* code = value.find("code");
  if (!code) return std::unexpected(envelope_refusal("an error has no code"));
  // The number test comes first because integer_of_number expects a number and would otherwise ask
  // a text or null for its float.
  std::optional<std::int64_t> n = code->is_number() ? integer_of_number(*code) : std::nullopt;
  if (!n) return std::unexpected(envelope_refusal("an error's code must be an integer"));
  error.code = *n;
  auto message = object.find("message");
  if (message == object.end()) return std::unexpected(envelope_refusal("an error has no message"));
  if (!message->second.is_text()) return std::unexpected(envelope_refusal("an error's message must be a string"));
  if (message->second.as_text().empty()) return std::unexpected(envelope_refusal("an error's message is empty"));
  error.message = std::move(message.value().as_text());
  if (auto data = object.find("data"); data != object.end()) {
    // A null data is refused, not treated as absent; a sender without data must leave the member
    // out.
    if (!data->second.is_object()) return std::unexpected(envelope_refusal("an error's data must be an object"));
    error.data = std::move(data.value());
  }
  return error;
}

// Writes what it is given without the reader's checks: an empty message or data that is no object
// would come out here but be refused by rpc_error_from_value.
JsonValue rpc_error_to_value(const RpcError& error) {
  JsonObject out;
  out.reserve(3);
  out.emplace("code", JsonValue(error.code));
  out.emplace("message", JsonValue(error.message));
  if (error.data) out.emplace("data", *error.data);
  return JsonValue(std::move(out));
}

}  // namespace zu::runtime

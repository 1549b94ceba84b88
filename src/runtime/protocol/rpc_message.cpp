/*
 * Sorts a received JSON object into one of the four message kinds by which members it has, and
 * writes a message back as a JSON value or straight as text. Reading checks the envelope first,
 * then the members that cannot stand together, and only then builds the result, moving the large
 * values out of the input. The two writers are separate code for the same output, so a change to
 * members or their order must be made in both.
 */
#include "runtime/protocol/rpc_message.hpp"

#include "core/text/escaped.hpp"

namespace zu::runtime {

using core::JsonKind;
using core::JsonObject;
using core::JsonValue;

namespace {

std::string_view value_word(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "a boolean";
    case JsonKind::Number: return "a number";
    case JsonKind::Text: return "a string";
    case JsonKind::List: return "an array";
    case JsonKind::Object: return "an object";
  }
  return {};
}

// Gives an unexpected rather than a full expected, so that message_from_value can return it
// directly.
std::unexpected<RpcError> refuse(std::string message) { return std::unexpected(envelope_refusal(std::move(message))); }

bool is_envelope_member(std::string_view name) {
  return name == "jsonrpc" || name == "id" || name == "method" || name == "params" || name == "result" ||
         name == "error";
}

// Moves a member's value out, or gives none when the object lacks it.
std::optional<JsonValue> take(JsonObject& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // Only the value is moved; the name stays in the object, so contains still finds it. Take each
  // member once, since a second call would give the moved-from value.
  return std::move(it.value());
}

}  // namespace

std::expected<RpcMessage, RpcError> message_from_value(JsonValue value) {
  if (value.is_list()) return refuse("a batch is not a message: batches are not used");
  if (!value.is_object()) return refuse("a message is a JSON object, not " + std::string(value_word(value)));
  JsonObject& object = value.as_object();

  // The version is checked before the member names, so an object of some other format is refused
  // for its jsonrpc member and not for its first strange name.
  const JsonValue* jsonrpc = value.find("jsonrpc");
  if (!jsonrpc) return refuse("a message has no jsonrpc member");
  if (!jsonrpc->is_text() || jsonrpc->as_text() != "2.0") return refuse("a message's jsonrpc member must be \"2.0\"");
  for (const auto& [name, member] : object)
    if (!is_envelope_member(name)) return refuse("a message has an unknown member " + core::escaped_quote(name));

  const bool has_id = object.contains("id");
  const bool has_params = object.contains("params");
  const bool has_result = object.contains("result");
  const bool has_error = object.contains("error");

  // A method makes the message a request or notification, whatever else it holds; a result or
  // error beside it is refused, not ignored.
  if (object.contains("method")) {
    std::optional<JsonValue> method = take(object, "method");
    if (!method->is_text()) return refuse("a message's method must be a string");
    if (has_result || has_error) return refuse("a request or notification has no result or error member");
    std::optional<JsonValue> params = take(object, "params");
    // A null params passes and stays an engaged optional holding null, whereas an absent one is
    // nullopt; the writers keep that difference.
    if (params && !params->is_object() && !params->is_list() && !params->is_null())
      return refuse("params must be an object, an array or null, not " + std::string(value_word(*params)));
    // The presence of id decides, not its value: without the member the message is a notification,
    // while "id":null goes on to rpc_id_from_value and is refused there.
    if (!has_id) return RpcNotification{std::move(method->as_text()), std::move(params)};
    auto id = rpc_id_from_value(*value.find("id"));
    if (!id) return std::unexpected(std::move(id).error());
    return RpcRequest{std::move(*id), std::move(method->as_text()), std::move(params)};
  }

  if (has_params) return refuse("a response has no params member");
  if (!has_id) return refuse("a response has no id");
  if (has_result && has_error) return refuse("a response has both result and error");
  // From here exactly one of result and error is present, so the take calls below, dereferenced
  // without a test, find their member.
  if (!has_result && !has_error) return refuse("a message has neither method, result nor error");
  const JsonValue& id_value = *value.find("id");
  // The presence of result counts, so "result":null is a successful response with a null value.
  if (has_result) {
    if (id_value.is_null()) return refuse("a successful response's id cannot be null");
    auto id = rpc_id_from_value(id_value);
    if (!id) return std::unexpected(std::move(id).error());
    return RpcResponse{std::move(*id), std::move(*take(object, "result"))};
  }
  std::optional<RpcId> id;
  // Only an error response may have a null id, which becomes an empty optional; the member itself
  // is still required, as tested above. Any other id must pass the id rules.
  if (!id_value.is_null()) {
    auto read = rpc_id_from_value(id_value);
    if (!read) return std::unexpected(std::move(read).error());
    id = std::move(*read);
  }
  auto error = rpc_error_from_value(std::move(*take(object, "error")));
  if (!error) return std::unexpected(std::move(error).error());
  return RpcErrorResponse{std::move(id), std::move(*error)};
}

// Copies the message's parts into a new object and leaves the message as it was. The order of the
// emplace calls is the member order on the wire.
JsonValue message_to_value(const RpcMessage& message) {
  JsonObject out;
  // Four is the largest case: a request with jsonrpc, id, method and params.
  out.reserve(4);
  out.emplace("jsonrpc", JsonValue("2.0"));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RpcRequest>) {
          out.emplace("id", rpc_id_to_value(m.id));
          out.emplace("method", JsonValue(m.method));
          if (m.params) out.emplace("params", *m.params);
        } else if constexpr (std::is_same_v<M, RpcNotification>) {
          out.emplace("method", JsonValue(m.method));
          if (m.params) out.emplace("params", *m.params);
        } else if constexpr (std::is_same_v<M, RpcResponse>) {
          out.emplace("id", rpc_id_to_value(m.id));
          out.emplace("result", m.result);
        } else {
          // The last branch serves the error response. An empty id is written as null instead of
          // being left out, since the reader refuses a response without an id member.
          out.emplace("id", m.id ? rpc_id_to_value(*m.id) : JsonValue());
          out.emplace("error", rpc_error_to_value(m.error));
        }
      },
      message);
  return JsonValue(std::move(out));
}

namespace {

// The leading comma is right because jsonrpc has been written before it in every kind. An id of 7
// appends ,"id":7 while the text 7 comes out quoted, so the two remain different ids.
void write_id(std::string& out, const RpcId& id) {
  out += ",\"id\":";
  if (const auto* n = std::get_if<std::int64_t>(&id))
    out += std::to_string(*n);
  else
    core::write_canonical_string(out, std::get<std::string>(id));
}

void write_method(std::string& out, const std::string& method, const std::optional<JsonValue>& params) {
  out += ",\"method\":";
  core::write_canonical_string(out, method);
  // Tests whether params is present, not whether it is null: a held null is written as
  // "params":null.
  if (params) {
    out += ",\"params\":";
    core::write_compact(out, *params);
  }
}

}  // namespace

// Appends to out without clearing it, so a caller can collect several messages but must add any
// separator itself. A notification with method "a" and no params gives
// {"jsonrpc":"2.0","method":"a"}.
void write_message(std::string& out, const RpcMessage& message) {
  out += "{\"jsonrpc\":\"2.0\"";
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RpcRequest>) {
          write_id(out, m.id);
          write_method(out, m.method, m.params);
        } else if constexpr (std::is_same_v<M, RpcNotification>) {
          write_method(out, m.method, m.params);
        } else if constexpr (std::is_same_v<M, RpcResponse>) {
          write_id(out, m.id);
          out += ",\"result\":";
          core::write_compact(out, m.result);
        } else {
          if (m.id)
            write_id(out, *m.id);
          else
            out += ",\"id\":null";
          out += ",\"error\":";
          // The error part does go through a small JSON object, which leaves its member order and
          // the omission of absent data to rpc_error_to_value alone.
          core::write_compact(out, rpc_error_to_value(m.error));
        }
      },
      message);
  out += '}';
}

}  // namespace zu::runtime

/*
 * Turns JSON ids into RpcId and back, and gives a printable form of an id. Texts pass unchanged,
 * even empty ones, while numbers go through integer_of_number, which the error reader shares for
 * its code.
 */
#include "runtime/protocol/rpc_id.hpp"

#include <cmath>
#include <limits>

#include "core/text/escaped.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

using core::JsonValue;

// The value must be a number: whatever is neither i64 nor u64 is read as a float.
std::optional<std::int64_t> integer_of_number(const JsonValue& number) {
  if (number.is_i64()) return number.as_i64();
  if (number.is_u64()) {
    // The test must precede the cast: 9223372036854775808, one above the signed maximum, would
    // otherwise turn negative.
    if (number.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(number.as_u64());
  }
  double x = number.as_f64();
  // Up to 2^53 a double holds every whole number exactly, and the bound keeps the cast in range.
  // 7.5 fails because trunc gives 7, 1e16 fails the bound, and NaN fails both comparisons.
  if (std::fabs(x) <= 9007199254740992.0 && std::trunc(x) == x) return static_cast<std::int64_t>(x);
  return std::nullopt;
}

std::expected<RpcId, RpcError> rpc_id_from_value(const JsonValue& value) {
  switch (value.kind()) {
    case core::JsonKind::Text: return RpcId(value.as_text());
    case core::JsonKind::Number: {
      if (std::optional<std::int64_t> n = integer_of_number(value)) return RpcId(*n);
      std::string m = "an id must be an integer, not ";
      // An i64 has already been accepted, so only a too large u64 or an unfit float gets here;
      // printing the u64 as an integer keeps all its digits in the message.
      if (value.is_u64())
        m += std::to_string(value.as_u64());
      else
        core::write_number(m, value.as_f64());
      return std::unexpected(envelope_refusal(std::move(m)));
    }
    case core::JsonKind::Null: return std::unexpected(envelope_refusal("an id is an integer or a string, not null"));
    case core::JsonKind::Bool:
      return std::unexpected(envelope_refusal("an id is an integer or a string, not a boolean"));
    case core::JsonKind::List:
      return std::unexpected(envelope_refusal("an id is an integer or a string, not an array"));
    case core::JsonKind::Object: break;
  }
  return std::unexpected(envelope_refusal("an id is an integer or a string, not an object"));
}

JsonValue rpc_id_to_value(const RpcId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) return JsonValue(*n);
  return JsonValue(std::get<std::string>(id));
}

std::string rpc_id_text(const RpcId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
  return core::escaped_quote(std::get<std::string>(id));
}

}  // namespace zu::runtime

/*
 * Turns routes into text and back, and computes their digest. split_route and format_route undo
 * each other, because cutting at the last @ leaves none in the provider.
 */
#include "core/routes/route.hpp"

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zu::core {

std::expected<RouteName, std::string> split_route(std::string_view text) {
  const std::size_t at = text.rfind('@');
  // `a@b@c` gives model `a@b` and provider `c`; `@c` and `a@` are refused.
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size())
    return std::unexpected(fmt::format("a route is model@provider, not {}", quote(text)));
  return RouteName{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string format_route(const Route& route) { return route.model + '@' + route.provider; }

// An absent contract digests like a written `{}`, since Route starts it as an empty object.
std::string route_digest(const Route& route) {
  JsonObject identity;
  identity.reserve(5);
  identity.insert_or_assign("kind", "zu-route-v1");
  identity.insert_or_assign("capability", route.capability);
  identity.insert_or_assign("model", route.model);
  identity.insert_or_assign("provider", route.provider);
  identity.insert_or_assign("contract", route.contract);
  return digest_value(JsonValue(std::move(identity)));
}

}  // namespace zu::core

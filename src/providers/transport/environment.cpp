/*
 * Reads environment variables through a replaceable source and decides from one of them whether
 * the network may be used.
 */
#include "providers/transport/environment.hpp"

#include <cstdlib>

#include "providers/transport/http_request.hpp"

namespace zu::providers {

EnvironmentSource process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool network_enabled(const EnvironmentSource& env) {
  // An empty source counts as an unset variable, which leaves the network on.
  std::optional<std::string> value = env ? env("VELTO_ZU_NETWORK") : std::nullopt;
  if (!value) return true;
  std::string_view v = *value;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  // " OFF\n" switches the network off; "0" or "false" does not.
  return !ascii_iequal(v, "off");
}

}  // namespace zu::providers

#pragma once
// How the transport reads the process environment: a lookup by name, so tests and the engine hand in
// their own, and the network switch read from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zu::providers {

using EnvironmentSource = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentSource process_environment();

// False when VELTO_ZU_NETWORK, trimmed, is "off" in any case; unset, empty or anything else is on.
bool network_enabled(const EnvironmentSource& env);

}  // namespace zu::providers

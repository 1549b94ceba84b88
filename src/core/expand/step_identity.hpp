#pragma once
// The identity of what an instance makes, from which the store finds a result made before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expand/graph.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// The digest of the canonical text of {"kind": "zu-step-v1", "type", "with" (each value as
// value_to_json gives it), "routes" (capability to fingerprint), "take"}; none while a value waits.
std::optional<std::string> step_identity(std::string_view type_identity, const ValueObject& with,
                                         const BoundRoutes& routes, const std::vector<std::uint32_t>& takes);

}  // namespace zu::core

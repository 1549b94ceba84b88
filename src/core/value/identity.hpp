#pragma once
// Value identities: the digest that names how a pending value will be made, and the instances it
// waits on. Two values made by the same operations from the same sources get the same identity.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.hpp"

namespace zu::core {

// {"op", "args"}; waits on every pending id inside the arguments. Fails with the step hint.
std::expected<ValueIdentity, std::string> call_identity(std::string_view op, const std::vector<Value>& args);
// {"ref": reference or id}; waits on the id alone.
ValueIdentity ref_identity(std::string_view id, std::optional<std::string_view> reference = std::nullopt);
// {"op", "of": base digest, "extra"}; waits on what the base waits on. Fails with the step hint.
std::expected<ValueIdentity, std::string> derived_identity(const ValueIdentity& base, std::string_view op,
                                                           const std::vector<Value>& extra);

}  // namespace zu::core

#pragma once
// How many calls of each capability one run of a node type makes, for one step's arguments.

#include <cstdint>

#include "core/spec/name_map.hpp"
#include "core/spec/node_spec.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// A capability type calls its capability once. Any other type counts its declared calls: a fixed
// number, or the whole non-negative number the step gives the named param, else that param's declared
// maximum (0 without one). Never fails.
NameMap<std::uint32_t> call_counts(const NodeSpec& spec, const ValueObject& arguments);

}  // namespace zu::core

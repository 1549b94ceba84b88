/*
 * Works out call counts per capability from a node's declaration and a step's arguments; a node
 * with its own capability returns early, without looking at `calls`.
 */
#include "core/builtins/call_counts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zu::core {

NameMap<std::uint32_t> call_counts(const NodeSpec& spec, const ValueObject& arguments) {
  NameMap<std::uint32_t> counts;
  if (spec.capability) {
    counts.insert_or_assign(*spec.capability, 1u);
    return counts;
  }
  for (const auto& [capability, count] : spec.calls) {
    std::uint32_t n = count.fixed;
    if (count.kind == CallCount::Kind::Param) {
      const auto it = arguments.find(count.param);
      const Value* given = it == arguments.end() ? nullptr : &it->second;
      // A given 3 counts as 3, while 2.5, -1 or a missing argument falls back to the declared
      // maximum. Clamping happens before the cast, since converting an out-of-range double is
      // undefined: 1e10 becomes 4294967295.
      if (given && given->is_number() && given->as_number() >= 0 &&
          given->as_number() == std::trunc(given->as_number())) {
        n = static_cast<std::uint32_t>(
            std::min(given->as_number(), static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
      } else {
        n = param_maximum(spec, count.param);
      }
    }
    counts.insert_or_assign(capability, n);
  }
  return counts;
}

}  // namespace zu::core

#include "runtime/events/json_depth.hpp"

#include <utility>
#include <vector>

namespace zu::runtime {

std::size_t json_depth(const core::JsonValue& value) {
  std::size_t deepest = 0;
  // One stack per thread, kept between calls: the log measures every record it writes.
  thread_local std::vector<std::pair<const core::JsonValue*, std::size_t>> stack;
  stack.clear();
  stack.emplace_back(&value, 0);
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > deepest) deepest = depth;
    if (v->is_list()) {
      for (const core::JsonValue& item : v->as_list()) stack.emplace_back(&item, depth + 1);
    } else if (v->is_object()) {
      for (const auto& [name, member] : v->as_object()) stack.emplace_back(&member, depth + 1);
    }
  }
  return deepest;
}

}  // namespace zu::runtime

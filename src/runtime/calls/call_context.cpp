/*
 * Counts calls per capability, checking and incrementing under one lock so that concurrent calls
 * cannot both take the last place.
 */
#include "runtime/calls/call_context.hpp"

namespace zu::runtime {

bool StepCallTally::count_call(std::string_view capability, std::uint32_t bound) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(capability);
  if (it == counts_.end()) it = counts_.insert({std::string(capability), 0}).first;
  if (it->second >= bound) return false;
  it.value() += 1;
  return true;
}

}  // namespace zu::runtime

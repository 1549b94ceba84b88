#pragma once
// The run driver's wait at the end of a run for the run's activity count to fall to zero: true once it
// is zero (at once when it already is), false when the count's owner went away first.

#include <cstdint>

#include "runtime/async/watch.hpp"

namespace zu::runtime {

struct CountIsZero {
  bool operator()(std::uint64_t n) const { return n == 0; }
};
using IdleWait = WatchUntil<std::uint64_t, CountIsZero>;

inline IdleWait wait_until_idle(WatchReceiver<std::uint64_t> activity) {
  return watch_until(std::move(activity), CountIsZero{});
}

}  // namespace zu::runtime

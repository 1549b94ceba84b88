/*
 * Caps a limit at one second: 5 s becomes 1 s, 200 ms stays.
 */
#include "runtime/control/bounded_exchange.hpp"

namespace zu::runtime {

std::chrono::nanoseconds effective_exchange_limit(std::chrono::nanoseconds limit) {
  return std::min<std::chrono::nanoseconds>(limit, std::chrono::seconds(1));
}

}  // namespace zu::runtime

#include "runtime/async/race.hpp"

#include <random>

namespace zu::runtime::detail {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand source{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(source);
}

}  // namespace zu::runtime::detail

#pragma once
// Whether a JSON value's compact text is longer than a limit, found without building the text.

#include <cstdint>

#include "core/json/json.hpp"

namespace zu::providers {

// A byte sink that only counts (saturating) and fails once the count passes the limit.
struct SizeLimitSink {
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  // False once the count is above the limit.
  bool write(std::uint64_t n) noexcept {
    count = n > UINT64_MAX - count ? UINT64_MAX : count + n;
    return count <= limit;
  }
};

// True when the compact text (no white space, members in their order) has more than `limit` bytes.
bool json_exceeds_size(const core::JsonValue& value, std::uint64_t limit);

}  // namespace zu::providers

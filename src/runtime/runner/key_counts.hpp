#pragma once
// Steps counted per concurrency key, by the run driver for what it dispatched and by the scheduler on
// a copy for what one pick chose.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zu::runtime {

using KeyCounts = std::unordered_map<std::string, std::uint32_t>;

// One more step under `key`; a key not yet counted starts at 0.
inline void bump_key_count(KeyCounts& counts, std::string_view key) { ++counts[std::string(key)]; }

}  // namespace zu::runtime

// Any bytes through the MP4 facts reader: no crash, no hang, no unbounded allocation.
#include <cstddef>
#include <cstdint>

#include "core/facts/facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zu::core::video_bytes_facts(std::span<const std::uint8_t>(data, size), "video/mp4");
  return 0;
}

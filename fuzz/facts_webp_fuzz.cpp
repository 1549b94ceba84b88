// Any bytes through the WEBP facts reader: no crash, no hang, no allocation past the decoder's limit.
#include <cstddef>
#include <cstdint>

#include "core/facts/facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zu::core::image_bytes_facts(std::span<const std::uint8_t>(data, size), "image/webp");
  return 0;
}

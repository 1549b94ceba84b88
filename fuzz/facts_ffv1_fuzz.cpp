// Any bytes as an FFV1 configuration record and as a first frame: no crash, no hang.
#include <cstddef>
#include <cstdint>

#include "core/facts/ffv1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)zu::core::ffv1_header_alpha(bytes, std::nullopt);
  std::size_t kept = size / 2;
  (void)zu::core::ffv1_header_alpha({}, zu::core::Ffv1Frame{bytes.first(kept), size});
  return 0;
}

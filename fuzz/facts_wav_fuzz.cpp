// Any bytes through the WAV duration reader: no crash, no hang.
#include <cstddef>
#include <cstdint>

#include "core/facts/source.hpp"
#include "core/facts/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = zu::core::FactsSource::over_bytes(std::span<const std::uint8_t>(data, size));
  (void)zu::core::wav_duration(source);
  return 0;
}

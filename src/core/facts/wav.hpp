#pragma once
// The duration of an uncompressed PCM WAV file, from its RIFF chunk headers alone.

#include <expected>
#include <optional>

#include "core/facts/source.hpp"

namespace zu::core {

// Seconds, or none when the bytes are not a WAV file that can be measured; only I/O errors fail.
std::expected<std::optional<double>, FactsIoError> wav_duration(FactsSource& source);

}  // namespace zu::core

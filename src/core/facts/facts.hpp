#pragma once
// The facts of a file: what its bytes alone tell of it (size, media type, and for pictures, videos and
// WAV audio their pixel size, alpha, opacity, frame rate, duration and frame count), and the entry
// points that read them from an open file, a path or bytes in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/facts/source.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// A JSON object in insertion order: `bytes`, `kind`, then the members the file's kind yields.
using Facts = JsonObject;

// What a picture reader finds.
struct ImageFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  bool opaque = true;
  friend bool operator==(const ImageFacts&, const ImageFacts&) = default;
};

// What a video reader finds of the first video track; every optional member is unknown when empty.
struct VideoFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> fps;
  std::optional<double> duration;
  std::optional<std::uint64_t> frames;
  std::optional<bool> has_alpha;
  friend bool operator==(const VideoFacts&, const VideoFacts&) = default;
};

// The failure of a facts reader: an I/O error of the file or byte source, or a message saying why the
// bytes are not what their kind claims ("not a JPEG picture (no start-of-image marker)").
struct FactsError {
  enum class Kind : std::uint8_t { Io, Format };
  Kind kind = Kind::Format;
  // Format: the whole message. Io: the I/O error's display text.
  std::string message;
  // Io only: the error's kind (a system error, or one of FactsIoErrc).
  std::error_code io_code;

  static FactsError format(std::string message) { return {Kind::Format, std::move(message), {}}; }
  static FactsError io(FactsIoError e) { return {Kind::Io, std::move(e.text), e.code}; }
  bool is_io() const noexcept { return kind == Kind::Io; }
  FactsIoError io_error() const { return {io_code, message}; }
};

template <typename T>
using FactsResult = std::expected<T, FactsError>;

// The facts of an open file, read by its exact media type. The file is closed before this returns.
// A media type without a reader yields `bytes` and `kind` alone.
FactsResult<Facts> file_facts(OpenFile file, std::string_view kind);

// The facts of a step's output file. When its bytes are read but their facts cannot be made out, the
// facts are `bytes` and `kind` alone and `message` says why; opening or reading the file fails as I/O.
struct OutputFacts {
  Facts facts;
  std::optional<std::string> message;
};
std::expected<OutputFacts, FactsIoError> output_facts(const std::filesystem::path& path,
                                                      std::string_view kind);

// Picture facts of bytes in memory; none for a kind that is not image/png, image/jpeg, image/gif or
// image/webp. A failure is its message (or the I/O error's text).
std::expected<std::optional<ImageFacts>, std::string> image_bytes_facts(std::span<const std::uint8_t> bytes,
                                                                        std::string_view kind);
// Picture facts of PNG bytes decoded whole (png_decoded_facts); a failure is its message (or the I/O
// error's text).
std::expected<ImageFacts, std::string> png_bytes_decoded_facts(std::span<const std::uint8_t> bytes);
// Video facts of bytes in memory; none for a kind that is not video/mp4, video/webm or
// video/x-matroska, and none for a file without a video track.
std::expected<std::optional<VideoFacts>, std::string> video_bytes_facts(std::span<const std::uint8_t> bytes,
                                                                        std::string_view kind);

inline std::span<const std::uint8_t> facts_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline auto image_bytes_facts(std::string_view bytes, std::string_view kind) {
  return image_bytes_facts(facts_bytes(bytes), kind);
}
inline auto png_bytes_decoded_facts(std::string_view bytes) { return png_bytes_decoded_facts(facts_bytes(bytes)); }
inline auto video_bytes_facts(std::string_view bytes, std::string_view kind) {
  return video_bytes_facts(facts_bytes(bytes), kind);
}

// Adds width, height, fps, duration, frames and has_alpha, each as far as known and finite.
void insert_video_facts(const VideoFacts& video, Facts& facts);
// Puts `duration` into the facts: an existing member keeps its place; a value that is not finite is
// left out; a whole value within 2^53 becomes an integer.
void put_duration_fact(double seconds, Facts& facts);

// The value rounded to six decimal places (through its fixed six-digit text).
double round_six_decimals(double value);

}  // namespace zu::core

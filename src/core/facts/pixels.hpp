#pragma once
// A picture decoded by its content (PNG, JPEG, WebP or GIF; the first frame of an animation) into
// 8-bit pixels: RGB when the file cannot carry transparency, RGBA otherwise, rows packed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zu::core {

// Pictures larger than this many pixels are not decoded at all.
inline constexpr std::uint64_t kDecodePixelLimit = 50'000'000;

struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 4;  // 3: RGB, every pixel opaque; 4: RGBA
  std::vector<std::uint8_t> pixels;
};

// Nothing for bytes of another kind, damaged data, or a picture beyond the pixel limit.
std::optional<DecodedPicture> decode_picture(std::string_view bytes);

}  // namespace zu::core

#pragma once
// Resampling 8-bit RGB pictures with the three-lobe Lanczos filter, in two separable passes (rows,
// then columns) with fixed-point weights, widened by the scale when shrinking so no detail aliases.

#include <cstdint>
#include <vector>

namespace zu::providers {

struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows packed, three bytes a pixel
};

// The picture at the new size (both edges at least 1); the same picture when the size is unchanged.
RgbPicture resize_lanczos3(RgbPicture picture, std::uint32_t width, std::uint32_t height);

}  // namespace zu::providers

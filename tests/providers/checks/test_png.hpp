#pragma once
// PNG pictures for the answer checks, written by libpng's simplified API.

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zu::providers::test {

// An 8-bit RGB or RGBA picture; every pixel opaque unless `clear` names one to make fully transparent.
inline std::string make_png(std::uint32_t width, std::uint32_t height, bool alpha, long clear = -1) {
  const unsigned channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  if (alpha)
    for (std::size_t p = 0; p < std::size_t{width} * height; ++p)
      pixels[p * 4 + 3] = static_cast<long>(p) == clear ? 0 : 255;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace zu::providers::test

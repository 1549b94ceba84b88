#pragma once
// A context picture of a structured call made ready to send: decoded by its content, flattened onto
// the call's matte, fitted within 1600 pixels with the Lanczos filter, and written as RGB PNG.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/facts/pixels.hpp"

namespace zu::providers {

// Resampling 8-bit RGB pictures with the three-lobe Lanczos filter, in two separable passes (rows,
// then columns) with fixed-point weights, widened by the scale when shrinking so no detail aliases.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows packed, three bytes a pixel
};

// The picture at the new size (both edges at least 1); the same picture when the size is unchanged.
RgbPicture resize_lanczos3(RgbPicture picture, std::uint32_t width, std::uint32_t height);

// The picture as PNG, written quickly: zlib level 1 with every row filter tried and the best kept for
// each row. Nothing when libpng refuses the picture.
std::optional<std::string> encode_png_rgb(const RgbPicture& picture);

// Red, green, blue and alpha.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};

inline constexpr std::uint32_t kContextPictureEdge = 1600;

// Every pixel onto the matte: weights 255·a for the pixel and (255 − a)·A for the matte, rounded to
// the nearest in integers; black where both weights are zero.
RgbPicture flatten_onto_matte(core::DecodedPicture picture, Colour matte);

// The size a picture is fitted to: unchanged unless its longer edge exceeds 1600, else that edge
// 1600 and the other the whole number nearest the aspect ratio (the lower on a tie), at least 1.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height);

// The PNG to send, or nothing when the bytes do not decode or the result cannot be written.
std::optional<std::string> prepare_context_picture(std::string_view bytes, Colour matte);

}  // namespace zu::providers

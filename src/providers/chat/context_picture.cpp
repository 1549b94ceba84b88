#include "providers/chat/context_picture.hpp"

#include <cmath>
#include <limits>

#include "providers/chat/png_encode.hpp"

namespace zu::providers {

namespace {

std::uint32_t clamp_edge(double value) {
  if (!(value >= 1.0)) return 1;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

RgbPicture flatten_onto_matte(core::DecodedPicture picture, Colour matte) {
  RgbPicture out{picture.width, picture.height, {}};
  const std::size_t count = std::size_t{picture.width} * picture.height;
  // An opaque pixel gives weight to itself alone: the flattened picture is the picture.
  if (picture.channels == 3) {
    out.pixels = std::move(picture.pixels);
    return out;
  }
  out.pixels.resize(count * 3);
  const std::uint8_t* src = picture.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  const std::uint32_t ma = matte.a;
  const std::uint32_t m[3] = {matte.r, matte.g, matte.b};
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 3) {
    const std::uint32_t a = src[3];
    if (a == 255) {
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
      continue;
    }
    const std::uint32_t ws = 255 * a, wm = (255 - a) * ma, t = ws + wm;
    if (t == 0) {
      dst[0] = dst[1] = dst[2] = 0;
      continue;
    }
    if (ma == 255) {
      // t is 65025 for every alpha: a division by a constant.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * ws + m[c] * wm + 32512) / 65025);
    } else {
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * ws + m[c] * wm + t / 2) / t);
    }
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || std::max(width, height) <= kContextPictureEdge) return {width, height};
  const double edge = kContextPictureEdge;
  const double r = static_cast<double>(width) / static_cast<double>(height);
  if (width <= height) {
    const double x = edge * r;
    const double lo = std::floor(x), hi = std::ceil(x);
    const double chosen = std::abs(r - hi / edge) < std::abs(r - lo / edge) ? hi : lo;
    return {clamp_edge(chosen), kContextPictureEdge};
  }
  const double x = edge / r;
  const double lo = std::floor(x), hi = std::ceil(x);
  auto error = [&](double h) { return h == 0 ? 0.0 : std::abs(r - edge / h); };
  const double chosen = error(hi) < error(lo) ? hi : lo;
  return {kContextPictureEdge, clamp_edge(chosen)};
}

std::optional<std::string> prepare_context_picture(std::string_view bytes, Colour matte) {
  std::optional<core::DecodedPicture> decoded = core::decode_picture(bytes);
  if (!decoded) return std::nullopt;
  RgbPicture flat = flatten_onto_matte(std::move(*decoded), matte);
  auto [width, height] = fitted_size(flat.width, flat.height);
  if (width != flat.width || height != flat.height) flat = resize_lanczos3(std::move(flat), width, height);
  return encode_png_rgb(flat);
}

}  // namespace zu::providers

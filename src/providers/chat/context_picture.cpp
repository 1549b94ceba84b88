/*
 * Turns the encoded bytes of a picture into an opaque RGB PNG no longer than kContextPictureEdge
 * on either edge. prepare_context_picture runs the steps in order: decode, blend with the matte,
 * choose the size, resample if that size differs, encode. The picture is handed from step to step
 * by move, and no state outlives a call. Resampling works one axis at a time from a table of
 * integer weights built once for each axis. A failed decode or encode comes back as an empty
 * optional.
 */
#include "providers/chat/context_picture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <png.h>

namespace zu::providers {

namespace {

// libpng requires that its error handler never returns, so this jumps back to the setjmp in
// write_png.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// The io pointer is the output string that write_png registers, so the PNG grows in memory as
// libpng emits chunks.
void png_write_memory(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_flush_memory(png_structp) {}

// The C++ objects live in the caller, so the long jump skips no destructor.
bool write_png(png_structp png, png_infop info, const RgbPicture* picture, std::string* out,
               std::vector<png_bytep>* rows) {
  // Returns zero when first called and nonzero when png_fail jumps here, so it has to come before
  // the libpng calls below.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_write_memory, png_flush_memory);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, picture->width, picture->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Widened to size_t before multiplying, so neither the stride nor the row offsets wrap at 32
  // bits.
  const std::size_t stride = std::size_t{picture->width} * 3;
  rows->resize(picture->height);
  for (std::uint32_t y = 0; y < picture->height; ++y)
    (*rows)[y] = const_cast<png_bytep>(picture->pixels.data() + stride * y);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::string> encode_png_rgb(const RgbPicture& picture) {
  // The row pointers are computed from width and height alone, so the buffer must match them
  // exactly: a 2 by 2 picture needs 12 bytes.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != std::size_t{picture.width} * 3 * picture.height)
    return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::string out;
  // Only a starting guess, a quarter of the raw size plus room for headers; the string still grows
  // when the data compresses less well.
  out.reserve(picture.pixels.size() / 4 + 1024);
  std::vector<png_bytep> rows;
  const bool ok = write_png(png, info, &picture, &out, &rows);
  // Reached after success and after a jump alike, so both structs are freed once, and a partly
  // written string is dropped below.
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// Weights carry 22 fraction bits: 8-bit samples times weights summed stay inside 32 bits.
constexpr int kPrecisionBits = 22;
constexpr double kSupport = 3.0;

// The limit at zero is 1; computing it directly would be 0/0 and poison the weight total with NaN.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x >= -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For each output sample: the first input sample it reads and its fixed-point weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` a sample
  std::size_t stride = 0;
};

// Maps each output sample's centre back into input coordinates and weighs the inputs around it.
// Going from 3200 to 1600, scale is 2 and support 6; output 10 has its centre at 21 and reads
// inputs 15 to 26, twelve taps.
Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  Taps taps;
  // A window spans at most twice the support, so this many slots hold any of them; unused slots
  // stay zero and are excluded by count.
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(taps.stride * out_size, 0);
  std::vector<double> k(taps.stride);
  const double inverse = 1.0 / filter_scale;
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    // Near the borders the window is cut to the input: with scale 2, output 0 has its centre at 1
    // and keeps only inputs 0 to 6.
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(center - support + 0.5), 0);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(center + support + 0.5), in_size);
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0));
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      k[i] = lanczos3((static_cast<double>(i) + static_cast<double>(lo) - center + 0.5) * inverse);
      total += k[i];
    }
    std::int32_t* w = taps.weights.data() + taps.stride * o;
    for (std::size_t i = 0; i < n; ++i) {
      // Dividing by the total makes the weights sum to about 1 even for a cut window, so flat
      // areas and borders keep their brightness.
      const double v = total != 0.0 ? k[i] / total : 0.0;
      w[i] = static_cast<std::int32_t>(std::lround(v * (1 << kPrecisionBits)));
    }
    taps.first[o] = static_cast<std::uint32_t>(lo);
    taps.count[o] = static_cast<std::uint32_t>(n);
  }
  return taps;
}

// The filter's negative lobes can push a sum below 0 or above 255 near sharp edges; without the
// clamp the cast would wrap dark to bright.
inline std::uint8_t clip8(std::int32_t sum) {
  const std::int32_t v = sum >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

RgbPicture resize_rows(const RgbPicture& in, std::uint32_t width) {
  const Taps taps = make_taps(in.width, width);
  RgbPicture out{width, in.height, std::vector<std::uint8_t>(std::size_t{width} * 3 * in.height)};
  // Half of one output unit, added up front so that the shift in clip8 rounds to nearest instead
  // of down.
  constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.pixels.data() + std::size_t{in.width} * 3 * y;
    std::uint8_t* dst = out.pixels.data() + std::size_t{width} * 3 * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int32_t* w = taps.weights.data() + taps.stride * x;
      const std::uint8_t* src = row + std::size_t{taps.first[x]} * 3;
      std::int32_t r = kHalf, g = kHalf, b = kHalf;
      for (std::uint32_t i = 0, n = taps.count[x]; i < n; ++i, src += 3) {
        r += src[0] * w[i];
        g += src[1] * w[i];
        b += src[2] * w[i];
      }
      dst[0] = clip8(r);
      dst[1] = clip8(g);
      dst[2] = clip8(b);
      dst += 3;
    }
  }
  return out;
}

RgbPicture resize_columns(const RgbPicture& in, std::uint32_t height) {
  const Taps taps = make_taps(in.height, height);
  const std::size_t line = std::size_t{in.width} * 3;
  RgbPicture out{in.width, height, std::vector<std::uint8_t>(line * height)};
  // One running sum for each channel of a single output row, refilled with the rounding half
  // before the next row.
  std::vector<std::int32_t> sums(line);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 1 << (kPrecisionBits - 1));
    const std::int32_t* w = taps.weights.data() + taps.stride * y;
    // Whole rows at a time: the inner loop runs over contiguous bytes.
    for (std::uint32_t i = 0, n = taps.count[y]; i < n; ++i) {
      const std::uint8_t* src = in.pixels.data() + line * (taps.first[y] + i);
      const std::int32_t weight = w[i];
      for (std::size_t j = 0; j < line; ++j) sums[j] += src[j] * weight;
    }
    std::uint8_t* dst = out.pixels.data() + line * y;
    for (std::size_t j = 0; j < line; ++j) dst[j] = clip8(sums[j]);
  }
  return out;
}

}  // namespace

RgbPicture resize_lanczos3(RgbPicture picture, std::uint32_t width, std::uint32_t height) {
  if (picture.width == 0 || picture.height == 0 || width == 0 || height == 0) return picture;
  // Rows go first, so the column pass already works at the new width. Each pass builds a separate
  // picture before it replaces the old one, and is skipped when its edge already matches.
  if (picture.width != width) picture = resize_rows(picture, width);
  if (picture.height != height) picture = resize_columns(picture, height);
  return picture;
}

namespace {

std::uint32_t clamp_edge(double value) {
  // Written as a negation so that NaN also ends up as 1.
  if (!(value >= 1.0)) return 1;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Averages pixel and matte by weight and divides by the weight sum, as the result carries no
// alpha. Sample 200 at alpha 128 on opaque white: weights 32640 and 32385 give 227. Any channel
// count other than 3 is read as four bytes a pixel.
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
    // The weighted sum peaks at 255 · 65025 = 16581375, well inside 32 bits.
    const std::uint32_t ws = 255 * a, wm = (255 - a) * ma, t = ws + wm;
    // Happens only when pixel and matte are both fully transparent, and keeps the division below
    // from dividing by zero.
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

// Tries the whole numbers on both sides of the exact short edge and keeps the one whose aspect
// ratio is closer. For 1000 by 3000 the exact width is 533.33; 533 misses the ratio by 0.0002 and
// 534 by 0.0004, giving 533 by 1600.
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
  // A height of 0 would divide by zero; scoring it 0 lets it win, and clamp_edge then raises it to
  // 1, so 10000 by 1 becomes 1600 by 1.
  auto error = [&](double h) { return h == 0 ? 0.0 : std::abs(r - edge / h); };
  const double chosen = error(hi) < error(lo) ? hi : lo;
  return {kContextPictureEdge, clamp_edge(chosen)};
}

std::optional<std::string> prepare_context_picture(std::string_view bytes, Colour matte) {
  std::optional<core::DecodedPicture> decoded = core::decode_picture(bytes);
  if (!decoded) return std::nullopt;
  // Flattening comes before resampling, so the colour stored under transparent pixels cannot bleed
  // into visible neighbours through the filter.
  RgbPicture flat = flatten_onto_matte(std::move(*decoded), matte);
  auto [width, height] = fitted_size(flat.width, flat.height);
  if (width != flat.width || height != flat.height) flat = resize_lanczos3(std::move(flat), width, height);
  return encode_png_rgb(flat);
}

}  // namespace zu::providers

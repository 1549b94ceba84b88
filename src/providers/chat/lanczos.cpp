/*
 * Resamples an RGB picture to a new width and height with a windowed sinc filter. resize_lanczos3
 * runs a horizontal pass and then a vertical one, and either is left out when its edge already
 * fits. Both passes ask make_taps for a table saying which inputs feed each output and how
 * strongly, then sum in 32-bit integers and let clip8 bring the sums back to bytes. Floating point
 * is used only while building the table.
 */
#include "providers/chat/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zu::providers {

namespace {

// Weights carry 22 fraction bits: 8-bit samples times weights summed stay inside 32 bits.
constexpr int kPrecisionBits = 22;
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// Zero outside three lobes, which is what lets make_taps stop at a finite window.
double lanczos3(double x) { return (x >= -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For each output sample: the first input sample it reads and its fixed-point weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` a sample
  std::size_t stride = 0;
};

// When enlarging, the filter keeps its natural radius of 3 and is not narrowed. From 2 to 4
// samples, scale is 0.5 and the stride 7; output 0 has its centre at 0.25, and its window is cut
// to the two inputs that exist.
Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  Taps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(taps.stride * out_size, 0);
  std::vector<double> k(taps.stride);
  const double inverse = 1.0 / filter_scale;
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(center - support + 0.5), 0);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(center + support + 0.5), in_size);
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0));
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Distance from the output centre to the middle of input lo + i, shrunk by the filter scale
      // so a widened window still spans the same three lobes.
      k[i] = lanczos3((static_cast<double>(i) + static_cast<double>(lo) - center + 0.5) * inverse);
      total += k[i];
    }
    std::int32_t* w = taps.weights.data() + taps.stride * o;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = total != 0.0 ? k[i] / total : 0.0;
      // Each weight is rounded by itself, so a row of weights may add up to slightly more or less
      // than 1 << 22.
      w[i] = static_cast<std::int32_t>(std::lround(v * (1 << kPrecisionBits)));
    }
    taps.first[o] = static_cast<std::uint32_t>(lo);
    taps.count[o] = static_cast<std::uint32_t>(n);
  }
  return taps;
}

// Drops the 22 fraction bits, then clamps. A sample of 200 at full weight plus the rounding half
// shifts back to exactly 200, while a sum that shifts to -3 becomes 0.
inline std::uint8_t clip8(std::int32_t sum) {
  const std::int32_t v = sum >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

RgbPicture resize_rows(const RgbPicture& in, std::uint32_t width) {
  const Taps taps = make_taps(in.width, width);
  RgbPicture out{width, in.height, std::vector<std::uint8_t>(std::size_t{width} * 3 * in.height)};
  constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.pixels.data() + std::size_t{in.width} * 3 * y;
    std::uint8_t* dst = out.pixels.data() + std::size_t{width} * 3 * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int32_t* w = taps.weights.data() + taps.stride * x;
      // Starts at the first input pixel of this output's window, three bytes a pixel; first and
      // count together keep the reads inside the row.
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
  std::vector<std::int32_t> sums(line);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Seeded with half an output unit so clip8 rounds to nearest; without the refill, the previous
    // row's sums would carry over.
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
  // An empty picture or a zero target comes back unchanged, which also keeps make_taps from
  // dividing by a zero size.
  if (picture.width == 0 || picture.height == 0 || width == 0 || height == 0) return picture;
  if (picture.width != width) picture = resize_rows(picture, width);
  if (picture.height != height) picture = resize_columns(picture, height);
  return picture;
}

}  // namespace zu::providers

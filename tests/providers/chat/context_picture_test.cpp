// Context pictures: decoding by content, the exact flattening onto the matte, the fitted size, and the
// Lanczos resampling and whole pipeline measured against Pillow's, within a small tolerance.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "call_folder.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/pixels.hpp"
#include "core/util/spawn.hpp"
#include "providers/chat/context_picture.hpp"

namespace zu::providers {
namespace {

// Binary mode keeps picture bytes as they are. A file that cannot be opened gives an empty string
// and no error, so a missing reference file shows up later as a failed decode or a size mismatch
// in compare.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a Python process opens it. Opening truncates, so a test may write the same name again in
// each round.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a Python script with Pillow over the arguments; true when it exits cleanly.
bool run_pillow(const std::string& script, const std::vector<std::string>& args) {
  core::SpawnRequest request;
  // With -c, Python sets sys.argv[0] to "-c", so the first element of args is sys.argv[1] in the
  // script.
  request.argv = {"/usr/bin/python3", "-c", script};
  for (const std::string& a : args) request.argv.push_back(a);
  request.stdin_mode = core::StdioMode::Null;
  auto child = core::spawn_process(request);
  if (!child) return false;
  auto exit = core::wait_child(child->pid);
  // False covers a failed spawn, a failed wait and a non-zero exit alike. A Python exception, such
  // as a failed import of PIL, exits with status 1 and so stops the calling test at its
  // ASSERT_TRUE.
  return exit && exit->success();
}

// How far two byte sequences are apart: max is the largest absolute gap at one position, mean the
// average gap over all positions. Comparing {10, 20} with {11, 20} gives max 1 and mean 0.5.
struct Difference {
  int max = 0;
  double mean = 0;
};

Difference compare(const std::vector<std::uint8_t>& a, std::string_view b) {
  Difference d;
  // 999 is larger than two bytes can differ, so unequal lengths break every bound the tests set,
  // and the loop below cannot read past the end of b.
  if (a.size() != b.size()) return {999, 999};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Where char is signed, a byte of 200 would read as -56. Going through uint8_t first gives the
    // true value, and int lets the difference go negative before abs.
    int diff = std::abs(int(a[i]) - int(static_cast<std::uint8_t>(b[i])));
    d.max = std::max(d.max, diff);
    total += static_cast<std::uint64_t>(diff);
  }
  d.mean = a.empty() ? 0 : double(total) / double(a.size());
  return d;
}

TEST(FittedSize, LongerEdgeTo1600) {
  // Sizes with no edge above 1600 stay as they are. Otherwise the longer edge becomes 1600 and the
  // shorter is scaled and rounded: 6000x4000 gives 4000 * 1600 / 6000 = 1066.67, so 1067. A thin
  // picture keeps at least one pixel, and a zero edge leaves the size untouched even at 0x5000.
  struct Case {
    std::uint32_t w, h, fw, fh;
  } cases[] = {
      {3200, 1000, 1600, 500}, {1000, 3200, 500, 1600}, {1600, 1600, 1600, 1600}, {1601, 1, 1600, 1},
      {1, 1601, 1, 1600},      {0, 5000, 0, 5000},      {6000, 4000, 1600, 1067}, {4000, 4000, 1600, 1600},
      {2000, 1700, 1600, 1360}, {4001, 3, 1600, 1},     {3, 4001, 1, 1600},
  };
  for (const Case& c : cases) {
    auto [w, h] = fitted_size(c.w, c.h);
    EXPECT_EQ(w, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.fh) << c.w << "x" << c.h;
  }
}

TEST(FlattenOntoMatte, ExactIntegerWeights) {
  // One row of 256 RGBA pixels in which the pixel's index is also its alpha. Red rises and green
  // falls with it while blue stays 7, so a mix-up of channels changes the result.
  core::DecodedPicture picture{256, 1, 4, {}};
  for (int a = 0; a < 256; ++a) {
    picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(255 - a), 7,
                                                 static_cast<std::uint8_t>(a)});
  }
  for (Colour matte : {Colour{255, 255, 255, 255}, Colour{0, 255, 0, 128}, Colour{10, 20, 30, 0}, Colour{200, 100, 50, 1}}) {
    RgbPicture flat = flatten_onto_matte(picture, matte);
    ASSERT_EQ(flat.pixels.size(), 256u * 3);
    const std::uint32_t m[3] = {matte.r, matte.g, matte.b};
    for (std::uint32_t a = 0; a < 256; ++a) {
      // Both weights are scaled by 255 to stay whole numbers. For alpha 128 on opaque white, ws =
      // 32640, wm = 32385 and t = 65025, so red 128 becomes (128 * 32640 + 255 * 32385 + 32512) /
      // 65025 = 191.
      const std::uint32_t ws = 255 * a, wm = (255 - a) * matte.a, t = ws + wm;
      for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t c = picture.pixels[a * 4 + ch];
        // Adding t / 2 rounds to nearest. t is zero only when pixel and matte are both fully
        // transparent, and that case must skip the division. The numerator stays below 2^24 or so,
        // well inside 32 bits.
        const std::uint32_t want = t == 0 ? 0 : (c * ws + m[ch] * wm + t / 2) / t;
        ASSERT_EQ(flat.pixels[a * 3 + ch], want) << "alpha " << a << " channel " << ch << " matte alpha " << int(matte.a);
      }
    }
  }
  // A fully transparent pixel on a transparent matte is black.
  RgbPicture black = flatten_onto_matte(core::DecodedPicture{1, 1, 4, {90, 90, 90, 0}}, Colour{255, 255, 255, 0});
  EXPECT_EQ(black.pixels, (std::vector<std::uint8_t>{0, 0, 0}));
}

// Bitwise CRC-32 as PNG chunks use it: start from all ones, feed each byte in at the low end, and
// invert at the end.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(DecodePicture, RefusesOtherBytesAndPicturesBeyondTheLimit) {
  // GIF is a format the decoder does read, but a signature with no picture behind it is still
  // refused.
  EXPECT_FALSE(core::decode_picture("GIF89a"));
  EXPECT_FALSE(core::decode_picture("hello"));
  EXPECT_FALSE(core::decode_picture(""));
  // A PNG header claiming 10000 x 6000 pixels: refused before anything is allocated.
  std::string png = "\x89PNG\r\n\x1a\n";
  // PNG stores its integers with the high byte first: 10000 becomes 00 00 27 10.
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The explicit length 5 matters because the literal holds zero bytes; without it the string
  // would end after two. Width, height and these five bytes make up the 13 bytes of IHDR data.
  std::string ihdr = "IHDR" + be32(10000) + be32(6000) + std::string("\x08\x02\x00\x00\x00", 5);
  // The chunk length counts the data alone, while the CRC covers the type name as well, which is
  // why ihdr carries both.
  png += be32(13) + ihdr + be32(crc32_of(ihdr));
  EXPECT_FALSE(core::decode_picture(png));
}

// GoogleTest builds a new fixture for each test, so each has its own folder_. The scripts write
// Pillow's results there and the test reads them back through path().
class PillowOracle : public ::testing::Test {
 protected:
  test::CallFolder folder_;
  std::filesystem::path path(std::string_view name) const { return folder_.dir() / std::string(name); }
};

TEST_F(PillowOracle, DecodesEveryFormatAsPillowDoes) {
  // Neither 61 nor 47 is a multiple of 8, so the JPEG has incomplete blocks at its right and
  // bottom edges.
  const std::vector<std::uint8_t> rgba = test::test_pattern(61, 47, 4);
  write_file(path("source.png"), test::png_of(61, 47, 4, rgba));
  // Each file is reopened and Pillow's own decoding of it is stored as raw RGBA. What JPEG or the
  // palette lost is thus lost on both sides, and only the decoders are compared.
  const std::string script = R"(
import sys
from PIL import Image
d = sys.argv[1]
im = Image.open(d + '/source.png')
im.save(d + '/lossless.webp', lossless=True)
im.convert('RGB').save(d + '/photo.jpg', quality=90)
im.convert('RGB').quantize(64).save(d + '/palette.gif')
for name in ('lossless.webp', 'photo.jpg', 'palette.gif'):
    pic = Image.open(d + '/' + name)
    open(d + '/' + name + '.rgba', 'wb').write(pic.convert('RGBA').tobytes())
)";
  ASSERT_TRUE(run_pillow(script, {folder_.dir().string()}));
  for (const char* name : {"lossless.webp", "photo.jpg", "palette.gif"}) {
    SCOPED_TRACE(name);
    auto decoded = core::decode_picture(read_file(path(name)));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 61u);
    ASSERT_EQ(decoded->height, 47u);
    std::vector<std::uint8_t> as_rgba;
    for (std::size_t i = 0; i < std::size_t{61} * 47; ++i) {
      // The decoder may give three or four channels, so the stride follows decoded->channels.
      // Opaque pictures get alpha 255, as Pillow's conversion to RGBA does.
      for (unsigned c = 0; c < 3; ++c) as_rgba.push_back(decoded->pixels[i * decoded->channels + c]);
      as_rgba.push_back(decoded->channels == 4 ? decoded->pixels[i * 4 + 3] : 255);
    }
    Difference d = compare(as_rgba, read_file(path(std::string(name) + ".rgba")));
    EXPECT_EQ(d.max, 0);
  }
}

TEST_F(PillowOracle, LanczosResamplingWithinOneLevel) {
  // An exact halving in both orientations, a reduction by 1.25, and a case where the width shrinks
  // by a single pixel and the height not at all.
  struct Case {
    std::uint32_t w, h, fw, fh;
  } cases[] = {{3200, 1000, 1600, 500}, {1000, 3200, 500, 1600}, {2000, 1700, 1600, 1360}, {1601, 9, 1600, 9}};
  const std::string script = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
out = im.resize((int(sys.argv[3]), int(sys.argv[4])), Image.LANCZOS)
open(sys.argv[2], 'wb').write(out.tobytes())
)";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    RgbPicture picture{c.w, c.h, test::test_pattern(c.w, c.h, 3)};
    // The PNG for Pillow has to be written before resize_lanczos3 below, since picture is moved
    // into that call.
    write_file(path("in.png"), test::png_of(c.w, c.h, 3, picture.pixels));
    ASSERT_TRUE(run_pillow(script, {path("in.png").string(), path("out.rgb").string(), std::to_string(c.fw), std::to_string(c.fh)}));
    RgbPicture ours = resize_lanczos3(std::move(picture), c.fw, c.fh);
    ASSERT_EQ(ours.width, c.fw);
    ASSERT_EQ(ours.height, c.fh);
    Difference d = compare(ours.pixels, read_file(path("out.rgb")));
    EXPECT_LE(d.max, 1);
    // With no byte off by more than one, a mean under 0.05 says that fewer than one byte in twenty
    // differs at all.
    EXPECT_LT(d.mean, 0.05);
  }
}

TEST_F(PillowOracle, WholePipelineOfAJpegAndATransparentPng) {
  write_file(path("big.png"), test::png_of(3000, 2000, 3, test::test_pattern(3000, 2000, 3)));
  // The script resizes from the reopened JPEG and not from the PNG, so both sides start from the
  // same lossy bytes. 1067 is 2000 * 1600 / 3000 rounded, the height the pipeline must work out
  // for itself.
  const std::string script = R"(
import sys
from PIL import Image
d = sys.argv[1]
Image.open(d + '/big.png').save(d + '/big.jpg', quality=92)
Image.open(d + '/big.jpg').convert('RGB').resize((1600, 1067), Image.LANCZOS).save(d + '/big.out.png', compress_level=1)
)";
  ASSERT_TRUE(run_pillow(script, {folder_.dir().string()}));
  auto ours = prepare_context_picture(read_file(path("big.jpg")), Colour{255, 255, 255, 255});
  ASSERT_TRUE(ours);
  // The pipeline returns an encoded picture, so both results are decoded again and compared by
  // pixels; the encoded bytes may differ with the compressor.
  auto mine = core::decode_picture(*ours);
  auto theirs = core::decode_picture(read_file(path("big.out.png")));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->width, 1600u);
  EXPECT_EQ(mine->height, 1067u);
  EXPECT_EQ(mine->channels, 3u);
  std::string theirs_bytes(theirs->pixels.begin(), theirs->pixels.end());
  Difference d = compare(mine->pixels, theirs_bytes);
  EXPECT_LE(d.max, 1);

  // A transparent picture comes back opaque, flattened exactly, at the same size.
  const std::vector<std::uint8_t> rgba = test::test_pattern(40, 30, 4);
  // At 40x30 no edge passes 1600, so no resampling takes place and the result can be held to exact
  // equality with flatten_onto_matte below.
  auto small = prepare_context_picture(test::png_of(40, 30, 4, rgba), Colour{0, 0, 255, 255});
  ASSERT_TRUE(small);
  auto facts = core::png_bytes_decoded_facts(*small);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 40u);
  EXPECT_FALSE(facts->has_alpha);
  auto flat = core::decode_picture(*small);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->pixels, flatten_onto_matte(core::DecodedPicture{40, 30, 4, rgba}, Colour{0, 0, 255, 255}).pixels);
}

}  // namespace
}  // namespace zu::providers

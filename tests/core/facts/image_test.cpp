/*
 * Checks the readers that report a picture's size, whether it has alpha and whether its pixels are
 * in fact opaque, for PNG, JPEG, GIF and WebP. Fixtures are made in memory, by libpng, giflib and
 * libwebp or byte by byte for JPEG, and some are then cut or patched to provoke a refusal. Small
 * helpers wrap the bytes in a FactsSource and call one reader. Bad pictures come back as an error
 * naming the reason, while read failures are kept in the source, where the caller has to fetch
 * them.
 */
#include "core/facts/image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace zu::core {
namespace {

using namespace test;
using namespace std::literals;

// ---- PNG fixtures, written with libpng ----

struct PngSpec {
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  int color = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlace = false;
  Bytes pixels;               // packed rows, exactly as libpng takes them
  std::optional<Bytes> trns;  // raw tRNS: palette alphas, or the grey/RGB colour (16-bit samples)
  std::vector<png_color> palette;
};

// libpng's write callback; the io pointer is the Bytes object given to png_set_write_fn.
void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

Bytes write_png(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so everything after this point can end in this
  // branch. The test is marked as failed and gets an empty picture.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, png_write_to, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.color,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (s.trns) {
    if (s.color == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, s.trns->data(), static_cast<int>(s.trns->size()), nullptr);
    } else {
      // libpng takes the transparent colour as 16-bit samples whatever the depth, so the bytes are
      // joined high byte first: {0, 10, 0, 10, 0, 20} becomes (10, 10, 20).
      png_color_16 c{};
      const Bytes& t = *s.trns;
      if (s.color == PNG_COLOR_TYPE_GRAY)
        c.gray = static_cast<png_uint_16>(t[0] << 8 | t[1]);
      else {
        c.red = static_cast<png_uint_16>(t[0] << 8 | t[1]);
        c.green = static_cast<png_uint_16>(t[2] << 8 | t[3]);
        c.blue = static_cast<png_uint_16>(t[4] << 8 | t[5]);
      }
      png_set_tRNS(png, info, nullptr, 0, &c);
    }
  }
  // The palette and tRNS must be set before this call, which writes the chunks that precede the
  // image data.
  png_write_info(png, info);
  int passes = png_set_interlace_handling(png);
  std::size_t rowbytes = png_get_rowbytes(png, info);
  // There are seven passes for Adam7 and one otherwise. Each pass is handed all the full rows, and
  // libpng picks out the pixels that belong to it.
  for (int p = 0; p < passes; ++p)
    for (std::uint32_t y = 0; y < s.height; ++y)
      png_write_row(png, const_cast<png_bytep>(s.pixels.data() + y * rowbytes));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Only the alpha matters to the tests; red varies with the position so that the rows aren't
// uniform.
Bytes rgba8(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<std::uint8_t>(i);
    px[i + 1] = 7;
    px[i + 2] = 200;
    px[i + 3] = alpha;
  }
  return px;
}

FactsResult<ImageFacts> png_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  auto r = png_facts(s);
  // A malformed picture must not look like a read failure, so the source has to be free of errors
  // even when the reader refuses the bytes.
  EXPECT_FALSE(s.take_error().has_value());
  return r;
}

// The reflected CRC-32 that PNG chunks use, one bit at a time. 0u - (c & 1) is all ones when the
// low bit is set and 0 otherwise, so the polynomial is applied without a branch.
std::uint32_t zlib_crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Rewrites the IHDR's width and height, with a fresh CRC.
Bytes with_png_size(Bytes png, std::uint32_t width, std::uint32_t height) {
  // The 8-byte signature and the chunk's length and type take 16 bytes, so width is at 16 and
  // height at 20. The CRC covers the 4-byte type and 13 data bytes, 17 from offset 12, and is
  // stored at 29. Without a fresh one the header would be rejected for its checksum rather than
  // judged by its size.
  Bytes w = u32(width), h = u32(height);
  std::copy(w.begin(), w.end(), png.begin() + 16);
  std::copy(h.begin(), h.end(), png.begin() + 20);
  Bytes crc = u32(zlib_crc(png.data() + 12, 17));
  std::copy(crc.begin(), crc.end(), png.begin() + 29);
  return png;
}

TEST(PngFacts, TransparencyIsDecidedFromThePixels) {
  struct Case {
    const char* name;
    PngSpec spec;
    // The fields are width, height, has_alpha and opaque. A picture can have alpha and still be
    // opaque, if no pixel makes use of it.
    ImageFacts expected;
  };
  Bytes rgb(4 * 3 * 3, 10);
  Bytes rgb_hit = rgb;
  rgb_hit[5] = 20;  // pixel 1 becomes (10, 10, 20), the transparent colour
  Bytes rgba16(4 * 3 * 8, 0xFF);
  Bytes rgba16_low = rgba16;
  // Pixel 5 starts at byte 40 and its alpha is bytes 46 and 47. Only the low byte changes, so a
  // reader that cut samples to 8 bits would see 255 and miss it.
  rgba16_low[8 * 5 + 7] = 0xFE;  // alpha 65534 in pixel 5
  Bytes grey(4 * 3, 9);
  std::vector<png_color> pal{{1, 2, 3}, {4, 5, 6}};
  Bytes idx0(4 * 3, 0);
  // Index 1 is the palette entry whose alpha is 0 in the cases below; a single use of it decides
  // the result.
  Bytes idx1 = idx0;
  idx1[7] = 1;
  Bytes grey1bit{0x50, 0x50, 0x50};  // 4 pixels a row of 1 bit each: 0101
  std::vector<Case> cases = {
      {"rgb, unused tRNS colour",
       {.color = PNG_COLOR_TYPE_RGB, .pixels = rgb, .trns = Bytes{0, 10, 0, 10, 0, 20}},
       {4, 3, true, true}},
      {"rgb, tRNS colour used",
       {.color = PNG_COLOR_TYPE_RGB, .pixels = rgb_hit, .trns = Bytes{0, 10, 0, 10, 0, 20}},
       {4, 3, true, false}},
      {"rgba16 opaque",
       {.color = PNG_COLOR_TYPE_RGB_ALPHA, .depth = 16, .pixels = rgba16},
       {4, 3, true, true}},
      {"rgba16 alpha 65534",
       {.color = PNG_COLOR_TYPE_RGB_ALPHA, .depth = 16, .pixels = rgba16_low},
       {4, 3, true, false}},
      {"grey", {.color = PNG_COLOR_TYPE_GRAY, .pixels = grey}, {4, 3, false, true}},
      {"palette, transparent entry unused",
       {.color = PNG_COLOR_TYPE_PALETTE, .pixels = idx0, .trns = Bytes{255, 0}, .palette = pal},
       {4, 3, true, true}},
      {"palette, transparent entry used",
       {.color = PNG_COLOR_TYPE_PALETTE, .pixels = idx1, .trns = Bytes{255, 0}, .palette = pal},
       {4, 3, true, false}},
      {"1-bit grey, tRNS of 1",
       {.color = PNG_COLOR_TYPE_GRAY, .depth = 1, .pixels = grey1bit, .trns = Bytes{0, 1}},
       {4, 3, true, false}},
      {"1-bit grey, tRNS of 1 never used",
       {.color = PNG_COLOR_TYPE_GRAY, .depth = 1, .pixels = Bytes(3, 0), .trns = Bytes{0, 1}},
       {4, 3, true, true}},
  };
  for (const Case& c : cases) {
    auto r = png_of(write_png(c.spec));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(PngFacts, InterlacedPicturesAreReadPassByPass) {
  // Neither side is a multiple of 8, so the interlace pattern is cut off at the right and bottom
  // edges.
  const std::uint32_t w = 13, h = 11;
  PngSpec opaque{
      .width = w, .height = h, .color = PNG_COLOR_TYPE_RGB_ALPHA, .interlace = true, .pixels = rgba8(w, h)};
  auto r = png_of(write_png(opaque));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (ImageFacts{w, h, true, true}));
  // One transparent pixel, placed in each of the seven passes in turn.
  struct At {
    std::uint32_t x, y;
  } spots[] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}, {12, 10}};
  // The first seven spots each belong to a different pass. The eighth is the bottom right pixel,
  // which catches a reader that stops early. Alpha 254 is the smallest step away from opaque.
  for (At a : spots) {
    PngSpec spec = opaque;
    spec.pixels[(a.y * w + a.x) * 4 + 3] = 254;
    auto t = png_of(write_png(spec));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_FALSE(t->opaque) << a.x << "," << a.y;
  }
}

TEST(PngFacts, OnlyTheHeaderOfAPictureWithoutAlphaIsRead) {
  PngSpec grey{.width = 64, .height = 64, .color = PNG_COLOR_TYPE_GRAY, .pixels = Bytes(64 * 64, 3)};
  Bytes png = write_png(grey);
  // Damage the image data after its chunk header: nothing notices.
  Bytes damaged = png;
  // The signature and IHDR take 33 bytes and the next chunk header 8, so 45 is inside the
  // compressed data. Stopping 20 bytes early spares the 12-byte end chunk and the data's CRC.
  for (std::size_t i = 45; i < damaged.size() - 20; ++i) damaged[i] ^= 0x5A;
  auto r = png_of(damaged);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (ImageFacts{64, 64, false, true}));
  // Wider than libpng's default limit of a million pixels a side.
  auto wide = png_of(with_png_size(png, 3'000'000, 2));
  ASSERT_TRUE(wide.has_value()) << wide.error().message;
  EXPECT_EQ(wide->width, 3'000'000u);
}

TEST(PngFacts, FailuresNameTheDecodersReason) {
  Bytes png = write_png({.width = 8, .height = 8, .color = PNG_COLOR_TYPE_RGB_ALPHA, .pixels = rgba8(8, 8)});
  // Cut inside the image data.
  Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() - 30));
  auto r = png_of(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FactsError::Kind::Format);
  EXPECT_TRUE(r.error().message.starts_with("not a PNG picture (")) << r.error().message;
  // A row that could not fit the 64 MiB limit: 20 million RGBA pixels.
  auto huge = png_of(with_png_size(png, 20'000'000, 1));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().message.starts_with("not a PNG picture (")) << huge.error().message;
  auto junk = png_of(text("definitely not a png"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().message.starts_with("not a PNG picture (")) << junk.error().message;
}

TEST(PngFacts, AFileThatShrankLeavesItsReadErrorInTheSource) {
  Bytes png = write_png({.width = 8, .height = 8, .color = PNG_COLOR_TYPE_RGB_ALPHA, .pixels = rgba8(8, 8)});
  Bytes cut(png.begin(), png.begin() + 60);
  TempFile f(cut);
  auto file = OpenFile::open_read(f.path());
  ASSERT_TRUE(file.has_value());
  // The source is told the full size while the file holds only 60 bytes, as if it had been
  // truncated after its size was taken.
  FactsSource s = FactsSource::over_file(std::move(*file), png.size());
  auto r = png_facts(s);
  EXPECT_FALSE(r.has_value());
  // The reader's own result only says that it failed. The cause is in the source, so a caller has
  // to look there before blaming the format.
  auto stored = s.take_error();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->code, FactsIoErrc::unexpected_end);
}

// The counterpart of png_of for the reader that decodes the whole picture, with the same demand
// that no read error is left behind.
FactsResult<ImageFacts> png_decoded_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  auto r = png_decoded_facts(s);
  EXPECT_FALSE(s.take_error().has_value());
  return r;
}

TEST(PngDecodedFacts, DecodesEveryRowOfEveryColourType) {
  const std::uint32_t w = 13, h = 11;
  std::vector<png_color> pal{{1, 2, 3}, {4, 5, 6}};
  struct Case {
    const char* name;
    PngSpec spec;
    ImageFacts expected;
  };
  std::vector<Case> cases = {
      {"grey", {.width = w, .height = h, .color = PNG_COLOR_TYPE_GRAY, .pixels = Bytes(w * h, 9)}, {w, h, false, true}},
      {"rgb16 interlaced",
       {.width = w, .height = h, .color = PNG_COLOR_TYPE_RGB, .depth = 16, .interlace = true, .pixels = Bytes(w * h * 6, 1)},
       {w, h, false, true}},
      {"palette",
       {.width = w, .height = h, .color = PNG_COLOR_TYPE_PALETTE, .pixels = Bytes(w * h, 1), .palette = pal},
       {w, h, false, true}},
      {"rgba interlaced, one clear pixel",
       {.width = w, .height = h, .color = PNG_COLOR_TYPE_RGB_ALPHA, .interlace = true, .pixels = [&] {
          Bytes px = rgba8(w, h);
          // Clears the alpha of the pixel at x 7, y 5.
          px[(5 * w + 7) * 4 + 3] = 0;
          return px;
        }()},
       {w, h, true, false}},
  };
  for (const Case& c : cases) {
    Bytes png = write_png(c.spec);
    auto r = png_decoded_of(png);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
    // The same facts as the reader that stops early.
    EXPECT_EQ(*r, *png_of(png)) << c.name;
  }
}

TEST(PngDecodedFacts, DamageAnywhereInTheDataFails) {
  PngSpec grey{.width = 64, .height = 64, .color = PNG_COLOR_TYPE_GRAY, .pixels = Bytes(64 * 64, 3)};
  Bytes png = write_png(grey);
  Bytes damaged = png;
  for (std::size_t i = 45; i < damaged.size() - 20; ++i) damaged[i] ^= 0x5A;
  // The same damage passes the early-stopping reader, because this picture has no alpha to look
  // for; only the full decode touches the data.
  ASSERT_TRUE(png_of(damaged).has_value());
  auto r = png_decoded_of(damaged);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("not a PNG picture (")) << r.error().message;
  // Cut inside the image data, or only the end chunk missing.
  EXPECT_FALSE(png_decoded_of(Bytes(png.begin(), png.end() - 30)).has_value());
  // The end chunk is exactly 12 bytes: length, type and CRC of 4 each, with no data. All the
  // pixels are there, yet the full decode insists on the chunk.
  EXPECT_FALSE(png_decoded_of(Bytes(png.begin(), png.end() - 12)).has_value());
  EXPECT_TRUE(png_of(Bytes(png.begin(), png.end() - 12)).has_value());
}

TEST(PngDecodedFacts, EdgesAreLimited) {
  PngSpec grey{.width = 64, .height = 64, .color = PNG_COLOR_TYPE_GRAY, .pixels = Bytes(64 * 64, 3)};
  Bytes png = write_png(grey);
  // Each edge is tested alone with the other at 1, so the refusal can't come from the total number
  // of pixels. The message shows that the header itself was rejected.
  auto wide = png_decoded_of(with_png_size(png, kPngDecodeEdgeLimit + 1, 1));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message, "not a PNG picture (Invalid IHDR data)");
  auto tall = png_decoded_of(with_png_size(png, 1, kPngDecodeEdgeLimit + 1));
  ASSERT_FALSE(tall.has_value());
  EXPECT_EQ(tall.error().message, "not a PNG picture (Invalid IHDR data)");
  // At the limit the header passes and the short data fails the decode instead.
  auto edge = png_decoded_of(with_png_size(png, kPngDecodeEdgeLimit, 1));
  ASSERT_FALSE(edge.has_value());
  EXPECT_NE(edge.error().message, "not a PNG picture (Invalid IHDR data)");
}

TEST(PngHasAlpha, ReadsTheHeaderAlone) {
  struct Case {
    Bytes png;
    std::optional<bool> expected;
  } cases[] = {
      {write_png({.color = PNG_COLOR_TYPE_RGB_ALPHA, .pixels = rgba8(4, 3)}), true},
      {write_png({.color = PNG_COLOR_TYPE_RGB, .pixels = Bytes(36, 1)}), false},
      {write_png({.color = PNG_COLOR_TYPE_RGB, .pixels = Bytes(36, 1), .trns = Bytes{0, 1, 0, 1, 0, 1}}),
       true},
      {text("no png here"), std::nullopt},
  };
  // An RGB picture with a tRNS colour counts as having alpha even though it has no alpha channel.
  // Bytes that aren't a PNG give nullopt rather than false.
  for (const Case& c : cases) {
    FactsSource s = FactsSource::over_bytes(c.png);
    FactsReader reader = s.reader(0, c.png.size());
    EXPECT_EQ(png_has_alpha(reader), c.expected);
  }
}

// ---- JPEG ----

TEST(JpegFacts, MarkerScan) {
  Bytes soi{0xFF, 0xD8};
  auto sof = [](std::uint16_t h, std::uint16_t w) {
    // The length 11 counts its own two bytes, then precision, height, width, the component count
    // and 3 bytes for one component. Height is stored before width, so sof(480, 640) is reported
    // as 640x480.
    return cat({Bytes{0xFF, 0xC0}, u16(11), Bytes{8}, u16(h), u16(w), Bytes{1, 1, 0x11, 0}});
  };
  // A segment to be skipped: length 5 is the two length bytes and three bytes of content.
  Bytes dht = cat({Bytes{0xFF, 0xC4}, u16(5), Bytes{1, 2, 3}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string outcome;  // "WxH" or the reason
  } cases[] = {
      {"empty", {}, "no start-of-image marker"},
      {"one byte", {0xFF}, "no start-of-image marker"},
      {"other start", {0xFF, 0xD9, 0xFF}, "no start-of-image marker"},
      {"soi only", soi, "a marker is missing"},
      {"soi and fill", {0xFF, 0xD8, 0xFF}, "it ends before its frame header"},
      {"soi and zero", {0xFF, 0xD8, 0x00}, "a marker is missing"},
      {"scan first", cat({soi, Bytes{0xFF, 0xDA}, u16(2)}), "it has no frame header"},
      {"end of image", cat({soi, Bytes{0xFF, 0xD9}}), "it has no frame header"},
      {"dht then sof0", cat({soi, dht, sof(480, 640)}), "640x480"},
      {"fill bytes", cat({soi, Bytes{0xFF, 0xFF}, sof(2, 3)}), "3x2"},
      {"restart markers", cat({soi, Bytes{0xFF, 0xD0, 0xFF, 0x01}, sof(5, 6)}), "6x5"},
      {"restart at end", cat({soi, Bytes{0xFF, 0xD0}}), "a marker is missing"},
      {"bad length", cat({soi, Bytes{0xFF, 0xE0}, u16(1)}), "a segment has a bad length"},
      {"segment length only", cat({soi, Bytes{0xFF, 0xE0, 0x00}}), "it ends before its frame header"},
      {"segment runs to the end", cat({soi, Bytes{0xFF, 0xE0}, u16(4), Bytes{0, 0}}), "a marker is missing"},
      {"sof cut", cat({soi, Bytes{0xFF, 0xC0}, u16(11), Bytes{8, 0, 1}}), "it ends inside its frame header"},
      {"sof short", cat({soi, Bytes{0xFF, 0xC2}, u16(6), Bytes{8, 0, 1, 0, 1}}),
       "its frame header is too short"},
      {"no width", cat({soi, sof(10, 0)}), "its frame header has no size"},
      {"progressive", cat({soi, Bytes{0xFF, 0xC2}, u16(11), Bytes{8}, u16(7), u16(9), Bytes{1, 1, 0x11, 0}}),
       "9x7"},
      {"jpg extension marker C8 is skipped", cat({soi, Bytes{0xFF, 0xC8}, u16(2), sof(1, 1)}), "1x1"},
  };
  for (const Case& c : cases) {
    FactsSource s = FactsSource::over_bytes(c.bytes);
    auto r = jpeg_facts(s);
    // A size has an 'x' and no space, whereas every reason contains a space. A new reason has to
    // keep that up or it will be taken for a size.
    if (c.outcome.find('x') != std::string::npos && c.outcome.find(' ') == std::string::npos) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(std::to_string(r->width) + "x" + std::to_string(r->height), c.outcome) << c.name;
      // JPEG has no alpha, so a picture with a valid frame header is reported as opaque without
      // decoding.
      EXPECT_FALSE(r->has_alpha);
      EXPECT_TRUE(r->opaque);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, "not a JPEG picture (" + c.outcome + ")") << c.name;
    }
  }
}

// ---- GIF fixtures, written with giflib ----

int gif_write_to(GifFileType* gif, const GifByteType* data, int n) {
  // giflib hands over the object passed to EGifOpen as UserData, and takes a return value other
  // than n as a failed write.
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

struct GifFrame {
  int width, height;
  Bytes indices;
  // A palette index that is to count as transparent; by default the frame gets no graphics control
  // extension.
  int transparent = NO_TRANSPARENT_COLOR;
};

Bytes write_gif(int sw, int sh, const std::vector<GifFrame>& frames) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to, &err);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // giflib wants the number of colours to be a power of two. The four entries take 12 bytes in the
  // file, which the search for the image descriptor in a later test relies on.
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // Selects GIF89a, the version with graphics control extensions. It must come before the screen
  // descriptor, since the version is written along with it.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, sw, sh, 2, 0, map);
  for (const GifFrame& f : frames) {
    // The extension applies to the image that follows, so it has to be written before that frame's
    // descriptor.
    if (f.transparent != NO_TRANSPARENT_COLOR) {
      GraphicsControlBlock gcb{};
      gcb.TransparentColor = f.transparent;
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      GifByteType ext[4];
      std::size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    EGifPutImageDesc(gif, 0, 0, f.width, f.height, false, nullptr);
    for (int y = 0; y < f.height; ++y)
      EGifPutLine(gif, const_cast<GifPixelType*>(f.indices.data() + y * f.width), f.width);
  }
  EGifCloseFile(gif, &err);
  // The encoder keeps its own copy of the map, so this one still belongs to the caller.
  GifFreeMapObject(map);
  return out;
}

FactsResult<ImageFacts> gif_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  return gif_facts(s);
}

TEST(GifFacts, TheFirstFrameDecides) {
  Bytes plain(6 * 4, 1);
  Bytes with_two = plain;
  // Index 13 is x 1, y 2 in rows of 6. This frame is transparent only where index 2 is declared as
  // such.
  with_two[13] = 2;
  struct Case {
    const char* name;
    Bytes gif;
    ImageFacts expected;
  } cases[] = {
      {"no transparency", write_gif(6, 4, {{6, 4, plain}}), {6, 4, false, true}},
      {"transparent index unused", write_gif(6, 4, {{6, 4, plain, 2}}), {6, 4, true, true}},
      {"transparent index used", write_gif(6, 4, {{6, 4, with_two, 2}}), {6, 4, true, false}},
      {"later frames ignored", write_gif(6, 4, {{6, 4, plain}, {6, 4, with_two, 2}}), {6, 4, false, true}},
      {"screen size, smaller frame", write_gif(9, 8, {{6, 4, with_two, 2}}), {9, 8, true, false}},
  };
  // The reported size is that of the screen, 9 x 8 in the last case, and not that of the smaller
  // frame. A transparent second frame changes neither has_alpha nor opaque.
  for (const Case& c : cases) {
    auto r = gif_of(c.gif);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(GifFacts, Refusals) {
  // A valid GIF with a screen but no image is refused, as there is no frame to decide from.
  auto none = gif_of(write_gif(5, 5, {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "not a GIF picture (it has no frames)");

  auto junk = gif_of(text("GIF00 no"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().message.starts_with("not a GIF picture (")) << junk.error().message;

  Bytes good = write_gif(6, 4, {{6, 4, Bytes(24, 1)}});
  // Takes off the trailer and the end of the compressed data, so the frame can't be decoded in
  // full.
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() - 6));
  auto r = gif_of(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("not a GIF picture (")) << r.error().message;

  // A frame of 65535 x 65535 pixels claims more than 50,000,000 bytes and is refused before decoding.
  Bytes big = good;
  std::size_t desc = 0;
  // Starts behind the 6-byte signature, the 7-byte screen descriptor and the 12-byte palette, so
  // that a colour byte can't be mistaken for the 0x2C that opens an image descriptor.
  for (std::size_t i = 13 + 12; i < big.size(); ++i)
    if (big[i] == 0x2C) {
      desc = i;
      break;
    }
  ASSERT_NE(desc, 0u);
  // The separator is followed by two bytes each for left and top, so width is at 5 and 6 and
  // height at 7 and 8.
  big[desc + 5] = big[desc + 6] = big[desc + 7] = big[desc + 8] = 0xFF;
  auto huge = gif_of(big);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "not a GIF picture (its first frame exceeds the memory limit)");
}

// ---- WebP fixtures, written with libwebp ----

Bytes webp_owned(std::uint8_t* data, std::size_t size) {
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

Bytes webp_animation(std::uint32_t w, std::uint32_t h, const std::vector<Bytes>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(w), static_cast<int>(h), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  // Lossless coding keeps the alpha values exactly as the tests set them.
  config.lossless = 1;
  int t = 0;
  for (const Bytes& rgba : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = static_cast<int>(w);
    pic.height = static_cast<int>(h);
    WebPPictureImportRGBA(&pic, rgba.data(), static_cast<int>(w) * 4);
    WebPAnimEncoderAdd(enc, &pic, t, &config);
    WebPPictureFree(&pic);
    t += 100;
  }
  // A null frame gives the end time of the last real one; with two frames at 0 and 100 that is
  // 200.
  WebPAnimEncoderAdd(enc, nullptr, t, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  // The bytes have to be copied before WebPDataClear frees them.
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

FactsResult<ImageFacts> webp_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  return webp_facts(s);
}

TEST(WebpFacts, StillAndAnimatedPictures) {
  const int w = 8, h = 6;
  Bytes opaque = rgba8(w, h);
  Bytes clear = opaque;
  // Byte 43 is the alpha of pixel 10, at x 2, y 1, so a single pixel is fully clear.
  clear[4 * 10 + 3] = 0;
  std::uint8_t* out = nullptr;
  std::size_t n =
      WebPEncodeRGB(opaque.data(), w, h, w * 4, 90, &out);  // reads RGBA rows as RGB: any pixels do
  Bytes rgb = webp_owned(out, n);
  n = WebPEncodeLosslessRGBA(clear.data(), w, h, w * 4, &out);
  Bytes lossless_clear = webp_owned(out, n);
  struct Case {
    const char* name;
    Bytes webp;
    ImageFacts expected;
  } cases[] = {
      {"no alpha", rgb, {w, h, false, true}},
      {"lossless with a clear pixel", lossless_clear, {w, h, true, false}},
      {"animation, first frame clear", webp_animation(w, h, {clear, opaque}), {w, h, true, false}},
      {"animation, first frame opaque", webp_animation(w, h, {opaque, clear}), {w, h, true, true}},
  };
  for (const Case& c : cases) {
    // libwebp returns size 0 when encoding fails, so an empty fixture points to the encoder and
    // not to the reader.
    ASSERT_FALSE(c.webp.empty()) << c.name;
    auto r = webp_of(c.webp);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(WebpFacts, Refusals) {
  // The sv suffix keeps the zero bytes inside the literal; as a plain C string it would end at the
  // first one.
  auto junk = webp_of(text("RIFF\x10\0\0\0WEBPjunkjunk"sv));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().message.starts_with("not a WebP picture (")) << junk.error().message;
  // A VP8X header that claims a 60000 x 60000 animated canvas with alpha, and nothing more.
  Bytes vp8x = cat({text("RIFF"), le(4 + 18, 4), text("WEBP"), text("VP8X"), le(10, 4), Bytes{0x12, 0, 0, 0},
                    le(60000 - 1, 3), le(60000 - 1, 3)});
  auto huge = webp_of(vp8x);
  ASSERT_FALSE(huge.has_value());
  // As RGBA the canvas would need 60000 * 60000 * 4 = 14,400,000,000 bytes, so it is refused for
  // its claimed size before the absent frames matter.
  EXPECT_EQ(huge.error().message, "not a WebP picture (it is too large to decode)");
}

}  // namespace
}  // namespace zu::core

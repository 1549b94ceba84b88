/*
 * Reads pixel size, transparency and full opacity out of PNG, JPEG, GIF and WebP data, decoding
 * pixels mainly where the picture can be transparent. PNG goes through one routine, png_run, whose
 * PngRun carries the options in, the outcome back, and the state that must survive libpng's
 * longjmp. JPEG is walked marker by marker without a decoder, GIF is decoded up to the end of its
 * first frame, and WebP is read as a growing prefix until its header parses. Decoder failures
 * become a "not a ... picture" error, and memory is bounded by limits checked before or during
 * decoding.
 */
#include "core/facts/image.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace zu::core {

namespace {

FactsError png_error_text(std::string_view reason) {
  return FactsError::format("not a PNG picture (" + std::string(reason) + ")");
}

// ---- PNG -------------------------------------------------------------------------------------------
// Everything that crosses libpng's longjmp lives in this plain struct: no destructors to skip.

struct PngRun {
  FactsReader* reader = nullptr;
  std::uint64_t used = 0;  // bytes held through the counting allocator
  char message[256] = {};
  bool expand = false;  // decode pixels with the expand transformation when the picture has alpha
  bool full = false;    // decode every row whatever the colour type, then read the chunks to the end
  // Outcome.
  enum Status { Ok, DecoderFailed, NotExpanded, PartialPixel } status = Ok;
  // These fields are filled in as decoding proceeds, so after a failure they may be only partly
  // set; callers look at status first.
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool has_alpha = false;
  // Starts true and is cleared by the first pixel that is not fully opaque; it says something only
  // when has_alpha is set and expand was requested.
  bool opaque = true;
  // Held here rather than in a local so that png_run can still free it after a longjmp has left
  // png_decode.
  png_bytep row = nullptr;
};

// Each block carries its size in front so that frees can be counted.
constexpr std::size_t kHeader = 16;

png_voidp png_counting_malloc(png_structp png, png_alloc_size_t size) {
  auto* run = static_cast<PngRun*>(png_get_mem_ptr(png));
  // Testing size alone first keeps the sum from wrapping. The header counts too, so a single
  // request for the full 64 MiB is refused even when nothing is held.
  if (size > kPngMemoryLimit || run->used + size + kHeader > kPngMemoryLimit) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  run->used += size + kHeader;
  // The 16-byte offset preserves the alignment malloc gives on common 64-bit platforms;
  // png_counting_free steps back by the same amount to find the stored size.
  return block + kHeader;
}

void png_counting_free(png_structp png, png_voidp ptr) {
  if (!ptr) return;
  auto* run = static_cast<PngRun*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  run->used -= size + kHeader;
  std::free(block);
}

void png_set_message(PngRun* run, const char* text) {
  // The text is copied before the jump because libpng may have built it in a stack frame that the
  // jump abandons. strncpy does not terminate a text that fills the buffer, hence the explicit
  // zero below.
  std::strncpy(run->message, text ? text : "unknown error", sizeof run->message - 1);
  run->message[sizeof run->message - 1] = '\0';
}

[[noreturn]] void png_on_error(png_structp png, png_const_charp text) {
  png_set_message(static_cast<PngRun*>(png_get_error_ptr(png)), text);
  // Lands in the setjmp of png_decode; libpng requires that an error handler never return.
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints to stderr; warnings do not affect the outcome.
void png_on_warning(png_structp, png_const_charp) {}

// The count read, 0 at the end, -1 on an I/O error (which stays stored in the source). Its C++ objects
// are gone before the caller may longjmp.
long read_plain(FactsReader* reader, std::uint8_t* out, std::size_t length) {
  auto n = reader->read(std::span<std::uint8_t>(out, length));
  return n ? static_cast<long>(*n) : -1;
}

// libpng expects exactly length bytes or no return at all, so short reads are repeated, and both a
// failure and an early end leave through png_error.
void png_read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
  png_size_t got = 0;
  while (got < length) {
    long n = read_plain(run->reader, out + got, length - got);
    if (n < 0) png_error(png, "read error");
    if (n == 0) png_error(png, "unexpected end of file");
    got += static_cast<png_size_t>(n);
  }
}

// Alpha is the last sample of each pixel. At 16 bits both of its bytes must be 255, so 0xFFFE
// already counts as not opaque.
bool png_pixels_opaque(png_const_bytep row, png_uint_32 pixels, unsigned pixel_size, bool sixteen) {
  for (png_uint_32 i = 0; i < pixels; ++i) {
    png_const_bytep px = row + static_cast<std::size_t>(i) * pixel_size;
    if (sixteen) {
      if (px[pixel_size - 2] != 255 || px[pixel_size - 1] != 255) return false;
    } else if (px[pixel_size - 1] != 255) {
      return false;
    }
  }
  return true;
}

// The setjmp frame: plain data only.
void png_decode(PngRun* run, png_structp png, png_infop info) {
  // A longjmp from any libpng call below arrives here with a nonzero value. Results are written
  // through run because locals changed after setjmp would be indeterminate at this point.
  if (setjmp(png_jmpbuf(png))) {
    run->status = PngRun::DecoderFailed;
    return;
  }
  // The limits must be in place before png_read_info, which checks them against the header.
  // 0x7fffffff is the largest edge PNG itself allows and lifts libpng's lower default, leaving the
  // counting allocator as the bound.
  if (run->full)
    png_set_user_limits(png, kPngDecodeEdgeLimit, kPngDecodeEdgeLimit);
  else
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(png, run, png_read_input);
  png_read_info(png, info);
  run->width = png_get_image_width(png, info);
  run->height = png_get_image_height(png, info);
  int color = png_get_color_type(png, info);
  // A tRNS chunk makes palette, gray or RGB pictures transparent without an alpha channel. It has
  // to precede the image data, so png_read_info has already seen it.
  run->has_alpha = png_get_valid(png, info, PNG_INFO_tRNS) != 0 || color == PNG_COLOR_TYPE_GRAY_ALPHA ||
                   color == PNG_COLOR_TYPE_RGB_ALPHA;
  const bool check_alpha = run->expand && run->has_alpha;
  // A header-only query, or a picture without transparency outside full mode, ends here with no
  // pixel decoded.
  if (!check_alpha && !run->full) return;

  // Pixels without alpha are decoded as stored: nothing is looked at but the decoding itself.
  if (check_alpha) png_set_expand(png);
  int passes = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7 ? 7 : 1;
  // Applies the requested expansion to info, so the colour type, depth and row size queried below
  // describe the output rows and not the stored ones.
  png_read_update_info(png, info);
  int out_color = png_get_color_type(png, info);
  int out_depth = png_get_bit_depth(png, info);
  // Expansion should have turned any tRNS data into an alpha channel; the opacity test relies on
  // alpha being the last sample, so any other layout is refused.
  if (check_alpha && out_color != PNG_COLOR_TYPE_GRAY_ALPHA && out_color != PNG_COLOR_TYPE_RGB_ALPHA) {
    run->status = PngRun::NotExpanded;
    return;
  }
  bool sixteen = out_depth == 16;
  // Gray with alpha at 8 bits takes 2 bytes and RGBA at 16 bits takes 8. Without check_alpha the
  // value is not used.
  unsigned pixel_size = (out_color == PNG_COLOR_TYPE_GRAY_ALPHA ? 2u : 4u) * (sixteen ? 2u : 1u);
  png_size_t rowbytes = png_get_rowbytes(png, info);
  if (check_alpha && rowbytes % pixel_size != 0) {
    run->status = PngRun::PartialPixel;
    return;
  }
  // A full-width row is large enough for every interlace pass. If the allocator refuses,
  // png_malloc raises an error and control goes back to the setjmp above.
  run->row = static_cast<png_bytep>(png_malloc(png, rowbytes));
  // Without libpng's interlace handling each pass yields its own compact rows.
  for (int pass = 0; pass < passes; ++pass) {
    png_uint_32 cols = passes == 1 ? run->width : PNG_PASS_COLS(run->width, pass);
    png_uint_32 rows = passes == 1 ? run->height : PNG_PASS_ROWS(run->height, pass);
    // An empty pass has no rows in the stream, so asking for one would consume data of a later
    // pass. A picture 4 pixels wide, for example, has no columns in pass 1, which starts at column
    // 4.
    if (cols == 0 || rows == 0) continue;
    for (png_uint_32 y = 0; y < rows; ++y) {
      png_read_row(png, run->row, nullptr);
      // After the first pixel that is not opaque the comparison stops but the reading goes on, so
      // damage in later rows still ends in DecoderFailed.
      if (check_alpha && run->opaque && !png_pixels_opaque(run->row, cols, pixel_size, sixteen)) run->opaque = false;
    }
  }
  // The rest of the image data and every chunk after it, up to IEND, with their checksums.
  if (run->full) png_read_end(png, nullptr);
}

// Runs libpng over the reader under the 64 MiB limit; false when the decoder could not be made.
bool png_run(PngRun& run) {
  // run is handed over as both the error pointer and the memory pointer, which is how the
  // callbacks find it again.
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &run, png_on_error, png_on_warning, &run,
                                             png_counting_malloc, png_counting_free);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  png_decode(&run, png, info);
  // This is reached after success and after a longjmp alike. The row must go before the read
  // struct, since png_free needs png to reach the counting allocator.
  if (run.row) png_free(png, run.row);
  run.row = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- GIF -------------------------------------------------------------------------------------------

int gif_read_input(GifFileType* gif, GifByteType* out, int length) {
  // UserData is the reader passed to DGifOpen. A read error and the end of the data both produce a
  // short count, which giflib then reports as a failure of its own.
  auto* reader = static_cast<FactsReader*>(gif->UserData);
  int got = 0;
  while (got < length) {
    auto n = reader->read(std::span<std::uint8_t>(out + got, static_cast<std::size_t>(length - got)));
    if (!n || *n == 0) break;
    got += static_cast<int>(*n);
  }
  return got;
}

FactsError gif_error(int code) {
  // GifErrorString returns null for a code it does not know.
  const char* text = GifErrorString(code);
  return FactsError::format(std::string("not a GIF picture (") + (text ? text : "unknown error") + ")");
}

// Lets unique_ptr close the decoder on every return path of gif_facts; the close result is dropped
// because the facts or the error are settled by then.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  }
};

// ---- WebP ------------------------------------------------------------------------------------------

// What the WebP decoder may hold at once: the file's bytes, and the RGBA canvases it decodes into.
constexpr std::uint64_t kWebpFileLimit = 256ull << 20;
constexpr std::uint64_t kWebpPixelBytesLimit = 256ull << 20;

FactsError webp_error(std::string_view reason) {
  return FactsError::format("not a WebP picture (" + std::string(reason) + ")");
}

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  return "unknown error";
}

// Appends the reader's bytes to `data` until it holds `want` bytes or the reader ends.
FactsResult<void> webp_fill(FactsReader& reader, std::vector<std::uint8_t>& data, std::uint64_t want) {
  while (data.size() < want) {
    auto view = reader.fill_buf();
    if (!view) return std::unexpected(FactsError::io(std::move(view).error()));
    // Running out of data is not an error here: data simply stays shorter than want, and the
    // decoder judges whether it suffices.
    if (view->empty()) break;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(view->size(), want - data.size()));
    data.insert(data.end(), view->begin(), view->begin() + static_cast<std::ptrdiff_t>(n));
    // Consuming just what was copied lets a later call with a larger want continue at the right
    // byte.
    reader.consume(n);
  }
  return {};
}

bool every_fourth_is_255(const std::uint8_t* rgba, std::uint64_t pixels) {
  for (std::uint64_t i = 0; i < pixels; ++i)
    if (rgba[i * 4 + 3] != 255) return false;
  return true;
}

}  // namespace

FactsResult<ImageFacts> png_facts(FactsSource& source) {
  FactsReader reader = source.reader(0, source.total_len());
  PngRun run;
  run.reader = &reader;
  // With expand but not full, pixels are decoded only if the header or a tRNS chunk announces
  // transparency.
  run.expand = true;
  if (!png_run(run)) return std::unexpected(png_error_text("out of memory"));
  switch (run.status) {
    case PngRun::DecoderFailed: return std::unexpected(png_error_text(run.message));
    case PngRun::NotExpanded: return std::unexpected(png_error_text("its transparency did not expand"));
    case PngRun::PartialPixel: return std::unexpected(png_error_text("a row has a partial pixel"));
    case PngRun::Ok: break;
  }
  // The pixels of a picture without transparency were not examined; it is opaque by definition.
  return ImageFacts{run.width, run.height, run.has_alpha, run.has_alpha ? run.opaque : true};
}

FactsResult<ImageFacts> png_decoded_facts(FactsSource& source) {
  FactsReader reader = source.reader(0, source.total_len());
  PngRun run;
  run.reader = &reader;
  run.expand = true;
  // Adds the edge limit, decoding for every colour type and the read up to IEND. A picture of
  // 20000 by 10 pixels fails at its header here, while png_facts has no such edge limit.
  run.full = true;
  if (!png_run(run)) return std::unexpected(png_error_text("out of memory"));
  switch (run.status) {
    case PngRun::DecoderFailed: return std::unexpected(png_error_text(run.message));
    case PngRun::NotExpanded: return std::unexpected(png_error_text("its transparency did not expand"));
    case PngRun::PartialPixel: return std::unexpected(png_error_text("a row has a partial pixel"));
    case PngRun::Ok: break;
  }
  return ImageFacts{run.width, run.height, run.has_alpha, run.has_alpha ? run.opaque : true};
}

std::optional<bool> png_has_alpha(FactsReader& reader) {
  // Both expand and full stay false, so png_decode returns right after the header and the reader
  // is left somewhere in the file, not at its end.
  PngRun run;
  run.reader = &reader;
  if (!png_run(run) || run.status != PngRun::Ok) return std::nullopt;
  return run.has_alpha;
}

// Walks the segments from offset 2 to the first frame header. At the top of each round p must
// point at a 0xFF that introduces a marker, and every path that continues has checked p < n.
FactsResult<ImageFacts> jpeg_facts(FactsSource& source) {
  auto fail = [](std::string_view reason) {
    return std::unexpected(FactsError::format("not a JPEG picture (" + std::string(reason) + ")"));
  };
  auto byte = [&](std::uint64_t at) { return source.read_u8(at); };
  const std::uint64_t n = source.total_len();
  if (n < 2) return fail("no start-of-image marker");
  auto head = source.read_at(0, 2);
  if (!head) return std::unexpected(FactsError::io(std::move(head).error()));
  if ((*head)[0] != 0xFF || (*head)[1] != 0xD8) return fail("no start-of-image marker");
  if (n < 3) return fail("a marker is missing");
  std::uint64_t p = 2;
  for (;;) {
    auto b = byte(p);
    if (!b) return std::unexpected(FactsError::io(std::move(b).error()));
    if (*b != 0xFF) return fail("a marker is missing");
    std::uint64_t q = p;
    std::uint8_t m = 0xFF;
    // A marker may be preceded by any number of 0xFF fill bytes, so q moves on to the first other
    // byte, which is the marker code: FF FF C0 gives m = 0xC0.
    for (;;) {
      if (q >= n) return fail("it ends before its frame header");
      auto c = byte(q);
      if (!c) return std::unexpected(FactsError::io(std::move(c).error()));
      if (*c != 0xFF) {
        m = *c;
        break;
      }
      ++q;
    }
    // These markers (TEM, the restart markers and a repeated start of image) stand alone with no
    // length field, so the next marker follows directly.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p = q + 1;
      if (p < n) continue;
      return fail("a marker is missing");
    }
    // End of image, or the start of a scan: what follows a scan header is entropy-coded data,
    // which cannot be walked by segment lengths.
    if (m == 0xD9 || m == 0xDA) return fail("it has no frame header");
    if (q + 2 >= n) return fail("it ends before its frame header");
    auto len_bytes = source.read_at(q + 1, 2);
    if (!len_bytes) return std::unexpected(FactsError::io(std::move(len_bytes).error()));
    std::uint64_t length = (std::uint64_t{(*len_bytes)[0]} << 8) | (*len_bytes)[1];
    // The length includes its own two bytes, so a smaller value is malformed. With q = 3 and
    // length 16, the next marker is expected at 3 + 1 + 16 = 20.
    if (length < 2) return fail("a segment has a bad length");
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie inside the range of
    // frame markers but do not start a frame.
    bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (!frame) {
      p = q + 1 + length;
      if (p < n) continue;
      return fail("a marker is missing");
    }
    // The seven bytes after the marker code are length (2), sample precision (1), height (2) and
    // width (2), big-endian, so q + 7 must still be inside the file.
    if (q + 8 > n) return fail("it ends inside its frame header");
    if (length < 7) return fail("its frame header is too short");
    auto sof = source.read_at(q + 1, 7);
    if (!sof) return std::unexpected(FactsError::io(std::move(sof).error()));
    std::uint32_t height = (std::uint32_t{(*sof)[3]} << 8) | (*sof)[4];
    std::uint32_t width = (std::uint32_t{(*sof)[5]} << 8) | (*sof)[6];
    // JPEG permits height 0 when the line count follows later in a DNL marker; such a file is
    // refused here.
    if (height == 0 || width == 0) return fail("its frame header has no size");
    return ImageFacts{width, height, false, true};
  }
}

FactsResult<ImageFacts> gif_facts(FactsSource& source) {
  FactsReader reader = source.reader(0, source.total_len());
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, gif_read_input, &code));
  if (!gif) return std::unexpected(gif_error(code));
  // The reported size is that of the logical screen, not of the first frame, which may be smaller.
  const auto width = static_cast<std::uint32_t>(gif->SWidth);
  const auto height = static_cast<std::uint32_t>(gif->SHeight);
  // Holds the colour index from the latest graphics control extension before the first image; a
  // later one without transparency sets it back to NO_TRANSPARENT_COLOR.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE)
      return std::unexpected(FactsError::format("not a GIF picture (it has no frames)"));
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
      bool first_block = true;
      // All sub-blocks have to be drained before the next record can be read. Only the first can
      // hold the graphics control data: ext[0] is its length and the content starts at ext + 1.
      while (ext != nullptr) {
        if (first_block && ext_code == GRAPHICS_EXT_FUNC_CODE) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        first_block = false;
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    const std::uint64_t fw = static_cast<std::uint64_t>(std::max(gif->Image.Width, 0));
    const std::uint64_t fh = static_cast<std::uint64_t>(std::max(gif->Image.Height, 0));
    // Widening to 64 bits keeps the product from overflowing. The limit is inclusive: 10000 by
    // 5000 pixels is exactly 50,000,000 and passes.
    if (fw * fh > kGifFrameLimit)
      return std::unexpected(
          FactsError::format("not a GIF picture (its first frame exceeds the memory limit)"));
    bool opaque = true;
    std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
    if (fw > 0) {
      for (std::uint64_t y = 0; y < fh; ++y) {
        // Every row is decoded even after a transparent pixel was found, so damaged data is still
        // reported. Interlaced rows arrive in stored order, which does not matter for this test.
        if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR)
          return std::unexpected(gif_error(gif->Error));
        if (opaque && transparent != NO_TRANSPARENT_COLOR) {
          for (GifPixelType px : line)
            if (px == static_cast<GifPixelType>(transparent)) {
              opaque = false;
              break;
            }
        }
      }
    }
    // A declared transparent index counts as alpha even if no pixel uses it; opaque then remains
    // true.
    bool has_alpha = transparent != NO_TRANSPARENT_COLOR;
    return ImageFacts{width, height, has_alpha, opaque};
  }
}

FactsResult<ImageFacts> webp_facts(FactsSource& source) {
  FactsReader reader = source.reader(0, source.total_len());
  const std::uint64_t total = source.total_len();
  std::vector<std::uint8_t> data;
  WebPBitstreamFeatures features;
  // The header needs only a prefix; grow it while the decoder asks for more.
  std::uint64_t want = std::min<std::uint64_t>(total, 4096);
  for (;;) {
    if (auto r = webp_fill(reader, data, want); !r) return std::unexpected(std::move(r).error());
    VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
    if (status == VP8_STATUS_OK) break;
    // Only a request for more data leads to another round, and only while the file and the limit
    // have more to give; otherwise the last status becomes the error.
    if (status != VP8_STATUS_NOT_ENOUGH_DATA || data.size() >= total || data.size() >= kWebpFileLimit)
      return std::unexpected(webp_error(webp_status_text(status)));
    // Grows 4096 to 65536 and then fourfold, 262144 next, capped by the file size and the file
    // limit.
    want = std::min<std::uint64_t>({total, kWebpFileLimit, std::max<std::uint64_t>(want * 4, 65536)});
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (!features.has_alpha) return ImageFacts{width, height, false, true};

  const std::uint64_t c = std::uint64_t{width} * height;
  if (c >= (1ull << 62)) return std::unexpected(webp_error("it is too large to decode"));
  // libwebp's animation decoder keeps two full canvases. A still picture of 8192 by 8192 needs
  // exactly 256 MiB and passes, while an animated one of that size would need 512 MiB and is
  // refused.
  const std::uint64_t canvases = features.has_animation ? 2 : 1;
  if (c * 4 * canvases > kWebpPixelBytesLimit || total > kWebpFileLimit)
    return std::unexpected(webp_error("it is too large to decode"));
  // The rest of the file is loaded only now, after the size checks have passed.
  if (auto r = webp_fill(reader, data, total); !r) return std::unexpected(std::move(r).error());

  if (!features.has_animation) {
    // calloc: the zeroed pages cost nothing until the decoder writes them, so a header that claims a
    // large canvas over a few bytes of data does not fill memory.
    const std::size_t rgba_size = static_cast<std::size_t>(c * 4);
    // calloc may return null for a size of zero, which would look like a failure, so at least one
    // byte is requested.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> rgba(
        static_cast<std::uint8_t*>(std::calloc(rgba_size == 0 ? 1 : rgba_size, 1)), &std::free);
    if (!rgba) return std::unexpected(webp_error("it is too large to decode"));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::unexpected(webp_error("out of memory"));
    config.output.colorspace = MODE_RGBA;
    // Makes the decoder write into rgba, which stays owned by the unique_ptr; WebPFreeDecBuffer
    // does not release external memory.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgba.get();
    config.output.u.RGBA.stride = static_cast<int>(width) * 4;
    config.output.u.RGBA.size = rgba_size;
    VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::unexpected(webp_error(webp_status_text(status)));
    return ImageFacts{width, height, true, every_fourth_is_255(rgba.get(), c)};
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(webp_error("out of memory"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Only borrows the bytes, so data must stay alive and unchanged until the decoder is deleted.
  WebPData webp_data{data.data(), data.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&webp_data, &options);
  if (!decoder) return std::unexpected(webp_error("its animation cannot be read"));
  WebPAnimInfo info;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  // The canvas must match the header size because the opacity scan below reads width * height
  // pixels from the frame.
  bool ok = WebPAnimDecoderGetInfo(decoder, &info) && info.canvas_width == width &&
            info.canvas_height == height && WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame;
  // The frame buffer belongs to the decoder, so it has to be scanned before WebPAnimDecoderDelete.
  bool opaque = ok && every_fourth_is_255(frame, c);
  WebPAnimDecoderDelete(decoder);
  if (!ok) return std::unexpected(webp_error("its first frame cannot be decoded"));
  return ImageFacts{width, height, true, opaque};
}

}  // namespace zu::core

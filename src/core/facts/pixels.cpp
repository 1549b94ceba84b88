/*
 * Turns the bytes of a PNG, JPEG, WebP or GIF into tightly packed 8-bit rows. decode_picture picks
 * a decoder from the leading bytes; each decoder checks the size against kDecodePixelLimit before
 * it sizes the output and answers nullopt on failure. The PNG and JPEG libraries report errors by
 * a long jump, so each of those decoders is split in two: an outer function owns the library state
 * and the buffers, an inner one holds the setjmp and does the decoding. The GIF and WebP libraries
 * return error codes, and their handles are released by unique_ptr.
 */
#include "core/facts/pixels.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace zu::core {

namespace {

// The parameters are 64-bit so that the product of two 32-bit sides cannot wrap. 10000 x 5000 is
// exactly 50,000,000 and passes; 10000 x 5001 is refused, as is a zero side.
bool within_limit(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= kDecodePixelLimit;
}

// substr clamps to the input's length, so input shorter than the magic compares unequal instead of
// reading past its end.
bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// ---- PNG ----

struct PngInput {
  std::string_view bytes;
  std::size_t at = 0;
};

// libpng requires that its error handler does not return; the jump lands at the setjmp in
// png_decode_into, which then returns false.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // at never passes bytes.size(), so the subtraction cannot wrap. A request is met in full or ends
  // the decode through png_error.
  if (in->bytes.size() - in->at < length) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->at, length);
  in->at += length;
}

// Every C++ object lives in the caller, so the long jump skips no destructor.
bool png_decode_into(png_structp png, png_infop info, DecodedPicture* out, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!within_limit(width, height)) return false;
  const int colour = png_get_color_type(png, info);
  // Transparency comes from an alpha channel or from a tRNS chunk, which png_set_expand turns into
  // one. Either makes the output RGBA.
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Expansion turns palette indices into RGB and grey of under 8 bits into 8 bits. Together with
  // the next two settings it leaves just two layouts, RGB and RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Must follow the transform settings: it makes png_get_rowbytes report the size of the
  // transformed rows, which the check below relies on.
  png_read_update_info(png, info);
  out->width = width;
  out->height = height;
  out->channels = alpha ? 4 : 3;
  // libpng writes this many bytes through each row pointer, so any other size would not fit the
  // stride. An RGB picture 100 pixels wide must give 300.
  if (png_get_rowbytes(png, info) != std::size_t{width} * out->channels) return false;
  const std::size_t stride = std::size_t{width} * out->channels;
  out->pixels.resize(stride * height);
  rows->resize(height);
  // The row pointers point into pixels, so the vector must not be resized from here on.
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->pixels.data() + stride * y;
  png_read_image(png, rows->data());
  // Reads the chunks after the picture data as well, so a file cut off before its end chunk fails
  // in png_read_memory.
  png_read_end(png, nullptr);
  return true;
}

std::optional<DecodedPicture> decode_png(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  PngInput input{bytes};
  png_set_read_fn(png, &input, png_read_memory);
  DecodedPicture picture;
  std::vector<png_bytep> rows;
  bool ok = png_decode_into(png, info, &picture, &rows);
  // Runs after success and after a long jump alike, since the inner function frees nothing itself.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return picture;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and jpeg_fail casts
  // it to the whole JpegError to reach jump.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// Expects info to be created and its err to point into a JpegError. The buffers belong to the
// caller, so a jump from jpeg_fail leaves them to be destroyed normally.
bool jpeg_decode_into(jpeg_decompress_struct* info, std::string_view bytes, DecodedPicture* out,
                      std::vector<JSAMPROW>* rows, std::vector<std::uint8_t>* cmyk) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  if (setjmp(error->jump)) return false;
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;
  // libjpeg does not convert CMYK or YCCK to RGB, but it does convert YCCK to CMYK. Such files are
  // therefore decoded to four channels and turned into RGB by the loop at the end.
  const bool four = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  // Has to be set between reading the header, which fills in defaults, and starting the
  // decompression, which fixes the output format.
  info->out_color_space = four ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(info);
  const JDIMENSION width = info->output_width, height = info->output_height;
  if (!within_limit(width, height) || info->output_components != (four ? 4 : 3)) return false;
  out->width = width;
  out->height = height;
  out->channels = 3;
  out->pixels.resize(std::size_t{width} * 3 * height);
  // Three-channel files are decoded straight into the result; four-channel ones go through the
  // cmyk buffer first.
  std::vector<std::uint8_t>& target = four ? *cmyk : out->pixels;
  const std::size_t stride = std::size_t{width} * (four ? 4 : 3);
  if (four) target.resize(stride * height);
  rows->resize(height);
  for (JDIMENSION y = 0; y < height; ++y) (*rows)[y] = target.data() + stride * y;
  // One call may deliver fewer rows than asked for, so each round continues at output_scanline
  // until the last row is in.
  while (info->output_scanline < height) {
    JDIMENSION got = jpeg_read_scanlines(info, rows->data() + info->output_scanline, height - info->output_scanline);
    if (got == 0) return false;
  }
  jpeg_finish_decompress(info);
  if (four) {
    // Adobe's files store CMYK inverted.
    const bool inverted = info->saw_Adobe_marker;
    const std::uint8_t* src = cmyk->data();
    std::uint8_t* dst = out->pixels.data();
    for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i, src += 4, dst += 3) {
      unsigned c = src[0], m = src[1], yy = src[2], k = src[3];
      // After this step 0 means no ink and 255 full ink, whichever way the file stored it.
      if (inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
      const unsigned nk = 255 - k;
      // Each colour is the light left by its own ink times the light left by black, and the 127
      // rounds to nearest. With c = 0 and k = 127, nk is 128 and red is (255 * 128 + 127) / 255 =
      // 128.
      dst[0] = static_cast<std::uint8_t>(((255 - c) * nk + 127) / 255);
      dst[1] = static_cast<std::uint8_t>(((255 - m) * nk + 127) / 255);
      dst[2] = static_cast<std::uint8_t>(((255 - yy) * nk + 127) / 255);
    }
  }
  return true;
}

std::optional<DecodedPicture> decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  jpeg_create_decompress(&info);
  DecodedPicture picture;
  std::vector<JSAMPROW> rows;
  std::vector<std::uint8_t> cmyk;
  bool ok = jpeg_decode_into(&info, bytes, &picture, &rows, &cmyk);
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  return picture;
}

// ---- WebP ----

std::optional<DecodedPicture> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  DecodedPicture picture;
  // An animation goes through the animation decoder, which draws the frame onto the full canvas,
  // and comes out as RGBA. The dimensions checked and stored are the canvas's.
  if (features.has_animation) {
    WebPData whole{data, bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&whole, &options),
                                                                               &WebPAnimDecoderDelete);
    if (!decoder) return std::nullopt;
    WebPAnimInfo anim;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &anim) || !within_limit(anim.canvas_width, anim.canvas_height))
      return std::nullopt;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) return std::nullopt;
    picture.width = anim.canvas_width;
    picture.height = anim.canvas_height;
    picture.channels = 4;
    // The frame buffer belongs to the decoder and goes away with it, so the pixels are copied out
    // before returning.
    picture.pixels.assign(frame, frame + std::size_t{picture.width} * picture.height * 4);
    return picture;
  }
  if (!within_limit(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height)))
    return std::nullopt;
  picture.width = static_cast<std::uint32_t>(features.width);
  picture.height = static_cast<std::uint32_t>(features.height);
  picture.channels = features.has_alpha ? 4 : 3;
  const std::size_t stride = std::size_t{picture.width} * picture.channels;
  picture.pixels.resize(stride * picture.height);
  // The cast cannot overflow: the limit keeps the width to 50,000,000 at most, so the stride is at
  // most 200,000,000.
  const int stride_int = static_cast<int>(stride);
  std::uint8_t* done = features.has_alpha
                           ? WebPDecodeRGBAInto(data, bytes.size(), picture.pixels.data(), picture.pixels.size(), stride_int)
                           : WebPDecodeRGBInto(data, bytes.size(), picture.pixels.data(), picture.pixels.size(), stride_int);
  if (done == nullptr) return std::nullopt;
  return picture;
}

// ---- GIF ----

struct GifInput {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  // A request past the end gets what is left, down to zero bytes; giflib sees the short count and
  // reports the error itself.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
  return static_cast<int>(n);
}

struct GifPictureCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Walks the records up to the first image and returns from there, so whatever follows that image
// is not read. A file that ends before any image gives nullopt.
std::optional<DecodedPicture> decode_gif(std::string_view bytes) {
  GifInput input{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifPictureCloser> gif(DGifOpen(&input, gif_read_memory, &error));
  if (!gif) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const auto height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (!within_limit(width, height)) return std::nullopt;
  // Colour indices are not negative, so -1 matches none of them and means no transparent colour. A
  // later graphics control block before the image replaces the value.
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::nullopt;
    if (record == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::nullopt;
      // The first byte of the block is its length and the data starts at the second, hence block +
      // 1.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // The remaining sub-blocks have to be read through before giflib can go on to the next
      // record.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::nullopt;
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::nullopt;
    const GifImageDesc& desc = gif->Image;
    // The frame's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || desc.Width <= 0 || desc.Height <= 0) return std::nullopt;
    const auto fw = static_cast<std::uint32_t>(desc.Width), fh = static_cast<std::uint32_t>(desc.Height);
    // The frame's size is independent of the screen's, so it needs its own check before the index
    // buffer is allocated.
    if (!within_limit(fw, fh)) return std::nullopt;
    std::vector<GifPixelType> indices(std::size_t{fw} * fh);
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9.
      static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass])
          if (DGifGetLine(gif.get(), indices.data() + std::size_t{y} * fw, static_cast<int>(fw)) == GIF_ERROR)
            return std::nullopt;
    } else {
      for (std::uint32_t y = 0; y < fh; ++y)
        if (DGifGetLine(gif.get(), indices.data() + std::size_t{y} * fw, static_cast<int>(fw)) == GIF_ERROR)
          return std::nullopt;
    }
    // The first frame on a transparent canvas of the screen's size.
    DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 4;
    picture.pixels.assign(std::size_t{width} * height * 4, 0);
    for (std::uint32_t y = 0; y < fh; ++y) {
      // Frame parts outside the screen are dropped. On a screen 100 wide, a frame 20 wide at Left
      // 90 keeps its columns 0 to 9.
      const std::int64_t cy = std::int64_t{desc.Top} + y;
      if (cy < 0 || cy >= height) continue;
      for (std::uint32_t x = 0; x < fw; ++x) {
        const std::int64_t cx = std::int64_t{desc.Left} + x;
        if (cx < 0 || cx >= width) continue;
        const int index = indices[std::size_t{y} * fw + x];
        // Skipped pixels keep the canvas's zeros and so stay fully transparent. An index beyond
        // the colour table is treated the same way, which keeps the lookup in range.
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* px = picture.pixels.data() + (static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)) * 4;
        px[0] = map->Colors[index].Red;
        px[1] = map->Colors[index].Green;
        px[2] = map->Colors[index].Blue;
        px[3] = 255;
      }
    }
    return picture;
  }
}

}  // namespace

std::optional<DecodedPicture> decode_picture(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes);
  // Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first because
  // substr throws when its start lies past the end.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return decode_webp(bytes);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes);
  return std::nullopt;
}

}  // namespace zu::core

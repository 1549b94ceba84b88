/*
 * Turns a packed RGB picture into a PNG held in a string, through libpng. encode_png_rgb checks
 * the pixel count, creates the two libpng structs and owns the output string and the row table,
 * while write_png makes the calls that fill them. An error inside libpng reaches png_fail, which
 * jumps back to the setjmp in write_png, so it comes out as false and then as an empty optional.
 * The structs are destroyed on either outcome.
 */
#include "providers/chat/png_encode.hpp"

#include <png.h>

#include <vector>

namespace zu::providers {

namespace {

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

void png_write_memory(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_flush_memory(png_structp) {}

// The C++ objects live in the caller, so the long jump skips no destructor.
bool write_png(png_structp png, png_infop info, const RgbPicture* picture, std::string* out,
               std::vector<png_bytep>* rows) {
  // Has to come before the other libpng calls here, because png_fail jumps back to this point;
  // arriving with 1 means one of them failed.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_write_memory, png_flush_memory);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, picture->width, picture->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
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
  // A picture 2 wide and 3 high needs exactly 2 * 3 * 3 = 18 bytes. The row pointers count on
  // this, since libpng reads a full stride from each of them.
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
  out.reserve(picture.pixels.size() / 4 + 1024);
  std::vector<png_bytep> rows;
  const bool ok = write_png(png, info, &picture, &out, &rows);
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zu::providers

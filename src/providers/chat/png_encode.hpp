#pragma once
// Writing an 8-bit RGB picture as PNG quickly: zlib level 1 with every row filter tried and the best
// kept for each row.

#include <optional>
#include <string>

#include "providers/chat/lanczos.hpp"

namespace zu::providers {

// The PNG file, or nothing when libpng refuses the picture.
std::optional<std::string> encode_png_rgb(const RgbPicture& picture);

}  // namespace zu::providers

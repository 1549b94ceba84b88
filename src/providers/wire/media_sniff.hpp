#pragma once
// Media types told by the first bytes of a file: pictures, and the magic numbers of the audio, video
// and model types providers answer with.

#include <optional>
#include <string_view>

namespace zu::providers {

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the file's signature; nothing otherwise.
std::optional<std::string_view> sniff_picture_type(std::string_view bytes);

// Whether the bytes carry the magic number of the declared media type (compared exactly); false for a
// media type without one known here.
bool media_type_matches_bytes(std::string_view media_type, std::string_view bytes);

}  // namespace zu::providers

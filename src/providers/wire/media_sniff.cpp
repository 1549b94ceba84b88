/*
 * Recognises file types by comparing fixed signatures at fixed offsets. Pictures have one sniffing
 * function that names the type, and the check of a declared type reuses it; the other types are
 * tested directly against the declared name.
 */
#include "providers/wire/media_sniff.hpp"

namespace zu::providers {

namespace {

// The length test must come first, because substr throws when the offset lies past the end.
bool at(std::string_view bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && bytes.substr(offset, what.size()) == what;
}

}  // namespace

std::optional<std::string_view> sniff_picture_type(std::string_view bytes) {
  using namespace std::literals;
  if (at(bytes, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (bytes.size() < 3) return std::nullopt;
  if (at(bytes, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (bytes.size() < 6) return std::nullopt;
  // Bytes 4 to 7 of a RIFF file hold its size and are skipped.
  if (at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP")) return "image/webp";
  if (at(bytes, 0, "GIF87a") || at(bytes, 0, "GIF89a")) return "image/gif";
  return std::nullopt;
}

bool media_type_matches_bytes(std::string_view media_type, std::string_view bytes) {
  using namespace std::literals;
  if (media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/webp" ||
      media_type == "image/gif") {
    auto sniffed = sniff_picture_type(bytes);
    return sniffed && *sniffed == media_type;
  }
  if (media_type == "audio/mpeg")
    return at(bytes, 0, "ID3") || (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                   static_cast<unsigned char>(bytes[1]) >= 0xE0);
  if (media_type == "audio/wav") return at(bytes, 0, "RIFF") && at(bytes, 8, "WAVE");
  // The "ftyp" box starts with its four-byte length, so its name is at offset 4.
  if (media_type == "video/mp4") return bytes.size() >= 12 && at(bytes, 4, "ftyp");
  if (media_type == "video/webm") return at(bytes, 0, "\x1A\x45\xDF\xA3"sv);
  if (media_type == "model/gltf-binary") return at(bytes, 0, "glTF");
  if (media_type == "model/fbx") return at(bytes, 0, "Kaydara FBX Binary");
  return false;
}

}  // namespace zu::providers

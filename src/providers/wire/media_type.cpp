/*
 * Settles what media type a text or a file's bytes stand for. Bytes are compared with known
 * signatures, while a written type is stripped of parameters, lowered, mapped from its aliases and
 * then checked for form and kind. A type that is refused goes through shown_text before it enters
 * the message, which keeps odd or long input quoted and short.
 */
#include "providers/wire/media_type.hpp"

#include <array>
#include <utility>

#include "core/redact/collapse.hpp"
#include "core/text/ascii.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"

namespace zu::providers {

namespace {

// False for bytes that end too early, so callers can probe any offset without checking the length
// themselves.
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
  if (at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP")) return "image/webp";
  if (at(bytes, 0, "GIF87a") || at(bytes, 0, "GIF89a")) return "image/gif";
  return std::nullopt;
}

// The declared type is compared as given. An alias such as "audio/mp3" gives false, so it has to
// be normalized first.
bool media_type_matches_bytes(std::string_view media_type, std::string_view bytes) {
  using namespace std::literals;
  if (media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/webp" ||
      media_type == "image/gif") {
    auto sniffed = sniff_picture_type(bytes);
    return sniffed && *sniffed == media_type;
  }
  // MP3 data starts with an ID3 tag or directly with a frame, whose first eleven bits are all set.
  // The casts are needed because a signed char would never equal 0xFF.
  if (media_type == "audio/mpeg")
    return at(bytes, 0, "ID3") || (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                   static_cast<unsigned char>(bytes[1]) >= 0xE0);
  if (media_type == "audio/wav") return at(bytes, 0, "RIFF") && at(bytes, 8, "WAVE");
  if (media_type == "video/mp4") return bytes.size() >= 12 && at(bytes, 4, "ftyp");
  if (media_type == "video/webm") return at(bytes, 0, "\x1A\x45\xDF\xA3"sv);
  if (media_type == "model/gltf-binary") return at(bytes, 0, "glTF");
  if (media_type == "model/fbx") return at(bytes, 0, "Kaydara FBX Binary");
  return false;
}

namespace {

// type "/" subtype, both non-empty runs of token characters.
bool well_formed(std::string_view text) {
  std::size_t slash = text.find('/');
  // Refuses a text without a slash and one with an empty type or subtype, such as "/png" or
  // "audio/".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != slash && !media_type_char(text[i])) return false;
  return true;
}

}  // namespace

// "Audio/X-WAV; rate=8000" with kind "audio" becomes "audio/x-wav" and then "audio/wav". `kind`
// must be in lower case and without the slash.
std::expected<std::string, std::string> normalize_media_type(std::string_view text, std::string_view kind) {
  std::string_view head = text.substr(0, text.find(';'));
  std::string lowered = core::ascii_lower(core::trim_unicode_space(head));
  constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases = {{
      {"mp3", "audio/mpeg"},
      {"audio/mp3", "audio/mpeg"},
      {"audio/mpeg3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"audio/wave", "audio/wav"},
      {"audio/x-wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"video/x-m4v", "video/mp4"},
      {"image/jpg", "image/jpeg"},
  }};
  // Aliases are matched against `lowered`, which also stays unchanged for the error message.
  std::string normalized = lowered;
  for (const auto& [alias, target] : kAliases)
    if (lowered == alias) normalized = target;
  // The slash must follow the kind directly, or "audiobook/x" would pass as "audio". The size test
  // before it keeps the index in range.
  if (!well_formed(normalized) || !normalized.starts_with(kind) || normalized.size() <= kind.size() ||
      normalized[kind.size()] != '/')
    return std::unexpected("expected " + std::string(kind) + " media type, received " + shown_text(lowered));
  return normalized;
}

namespace {

constexpr std::size_t kLimit = 96;

// An empty text is not plain, so it is shown quoted instead of vanishing from the message.
bool plain_token(std::string_view text) {
  if (text.empty() || text.size() > kLimit) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '+' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string shown_text(std::string_view text) {
  // Plain tokens are ASCII and within the limit, so they need neither quotes nor a cut.
  if (plain_token(text)) return std::string(text);
  // Quoting only lengthens a text, so the first 96 characters are all that can show.
  return core::collapse_and_truncate(core::quote(core::first_characters(text, kLimit + 1)), kLimit);
}

}  // namespace zu::providers

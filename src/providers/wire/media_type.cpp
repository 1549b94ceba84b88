#include "providers/wire/media_type.hpp"

#include <array>
#include <utility>

#include "core/text/ascii.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/wire/shown_text.hpp"

namespace zu::providers {

namespace {

// type "/" subtype, both non-empty runs of token characters.
bool well_formed(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != slash && !media_type_char(text[i])) return false;
  return true;
}

}  // namespace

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
  std::string normalized = lowered;
  for (const auto& [alias, target] : kAliases)
    if (lowered == alias) normalized = target;
  if (!well_formed(normalized) || !normalized.starts_with(kind) || normalized.size() <= kind.size() ||
      normalized[kind.size()] != '/')
    return std::unexpected("expected " + std::string(kind) + " media type, received " + shown_text(lowered));
  return normalized;
}

}  // namespace zu::providers

/*
 * Reads a picture size by consuming the text from the front: an edge, an "x", another edge, then
 * nothing more.
 */
#include "providers/wire/image_size.hpp"

#include <string_view>

namespace zu::providers {

namespace {

// One edge: a digit 1 to 9 and up to five more digits, taken from the front of the text.
bool read_edge(std::string_view& text, std::uint32_t& out) {
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  std::uint32_t value = 0;
  std::size_t i = 0;
  // Six digits at most, so the value fits easily. A seventh digit stays in the text and fails the
  // caller's next test: "1234567x10" leaves "7x10", which does not start with "x".
  for (; i < text.size() && i < 6 && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  out = value;
  text.remove_prefix(i);
  return true;
}

}  // namespace

std::expected<ImageSize, std::string> parse_image_size(const core::JsonValue* size) {
  if (size == nullptr || size->is_null()) return ImageSize::automatic();
  const std::string kError = "size must be auto or WIDTHxHEIGHT";
  if (!size->is_text()) return std::unexpected(kError);
  std::string_view text = size->as_text();
  // Letter case counts, here and for the "x".
  if (text == "auto") return ImageSize::automatic();
  std::uint32_t width = 0, height = 0;
  if (!read_edge(text, width) || text.empty() || text[0] != 'x') return std::unexpected(kError);
  text.remove_prefix(1);
  if (!read_edge(text, height) || !text.empty()) return std::unexpected(kError);
  return ImageSize::of(width, height);
}

}  // namespace zu::providers

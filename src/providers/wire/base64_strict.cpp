/*
 * Puts length and emptiness checks around the core decoder, so that a success holds at least one
 * byte.
 */
#include "providers/wire/base64_strict.hpp"

#include "core/text/base64.hpp"

namespace zu::providers {

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto bytes = core::decode_base64(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace zu::providers

#include "providers/wire/shown_text.hpp"

#include "core/redact/collapse.hpp"
#include "core/text/text.hpp"

namespace zu::providers {

namespace {

constexpr std::size_t kLimit = 96;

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
  if (plain_token(text)) return std::string(text);
  // Quoting only lengthens a text, so the first 96 characters are all that can show.
  return core::collapse_and_truncate(core::quote(core::first_characters(text, kLimit + 1)), kLimit);
}

}  // namespace zu::providers

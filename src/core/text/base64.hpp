#pragma once
// Base64 of RFC 4648, strictly: the standard alphabet with its padding, and the URL-safe alphabet
// without padding. A text is read only in its one canonical form, so a text and its bytes map one to
// one (no white space, no missing or extra padding, no stray bits in the last character).

#include <optional>
#include <string>
#include <string_view>

namespace zu::core {

std::string encode_base64(std::string_view bytes);
// The bytes of a canonical standard base64 text; the empty text is zero bytes.
std::optional<std::string> decode_base64(std::string_view text);

std::string encode_base64url(std::string_view bytes);
// The bytes of a canonical URL-safe text without padding; "=" anywhere refuses it.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace zu::core

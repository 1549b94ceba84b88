#pragma once
// Base64 as providers must send it: canonical standard base64 with padding, nothing else.

#include <optional>
#include <string>
#include <string_view>

namespace zu::providers {

// The decoded bytes; nothing for an empty text or result, white space, the URL-safe alphabet, missing
// or inner padding, or stray bits in the last character.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace zu::providers

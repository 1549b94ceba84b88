#pragma once
// Base64 as providers must send it (canonical standard base64 with padding, nothing else), and data
// URLs with such a payload, read and written.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zu::providers {

// The decoded bytes; nothing for an empty text or result, white space, the URL-safe alphabet, missing
// or inner padding, or stray bits in the last character.
std::optional<std::string> decode_base64_strict(std::string_view text);

struct DataUrl {
  std::string_view media_type;  // as written, not normalized
  std::string_view payload;     // as written, not decoded
};

// "data:<media type>;base64,<payload>" in any letter case, the media type holding no ";" or ",", the
// payload not empty; nothing otherwise (a parameter before ";base64" included). Views into the text.
std::optional<DataUrl> parse_data_url(std::string_view text);

// "data:<media type>;base64,<standard base64 with padding>".
std::string data_url(std::string_view media_type, std::string_view bytes);

}  // namespace zu::providers

#pragma once
// Data URLs with a base64 payload, read and written.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zu::providers {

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

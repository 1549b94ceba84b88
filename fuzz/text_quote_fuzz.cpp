// Text helpers over arbitrary bytes: quoted text is always UTF-8 with no raw control characters and
// begins and ends with its quote; comment removal never grows a text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text/text.hpp"

using namespace zu::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = quote(text);
  if (q.size() < 2 || q.front() != q.back() || (q.front() != '\'' && q.front() != '"')) std::abort();
  if (!text_from_bytes(q, "q")) std::abort();
  for (char c : q) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
  const std::string stripped = strip_html_comments(text);
  if (stripped.size() > text.size()) std::abort();
  if (text.find("<!--") == std::string_view::npos && stripped != text) std::abort();
  if (const auto decoded = text_from_bytes(text, "f")) {
    if (decoded->size() + 3 < text.size()) std::abort();
  }
  return 0;
}

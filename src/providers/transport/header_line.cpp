/*
 * Sorts one raw header line into the kinds the transport acts on: the blank line is tested first,
 * then a status line, then a folded line, and last a field. A line that fails its checks keeps the
 * default kind Ignored, so the caller can drop it without handling an error.
 */
#include "providers/transport/header_line.hpp"

#include "core/json/utf8.hpp"
#include "core/text/ascii.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/transport/prepared_request.hpp"

namespace zu::providers {

namespace {
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

HeaderLine read_header_line(std::string_view raw) {
  HeaderLine line;
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (raw.empty()) {
    line.kind = HeaderLine::Kind::End;
    return line;
  }
  if (raw.starts_with("HTTP/")) {
    line.kind = HeaderLine::Kind::Status;
    std::size_t space = raw.find(' ');
    // Three digits must follow the first space and then end the line or meet a space: "HTTP/1.1
    // 200 OK" gives 200, while "HTTP/1.1 2000" keeps status 0 and still counts as a status line.
    if (space != std::string_view::npos && raw.size() >= space + 4) {
      std::uint16_t code = 0;
      bool digits = true;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = raw[i];
        if (c < '0' || c > '9') digits = false;
        // May hold nonsense after a character that is no digit; the digits flag keeps it from
        // being used.
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      }
      bool ends = raw.size() == space + 4 || raw[space + 4] == ' ';
      if (digits && ends) line.status = code;
    }
    return line;
  }
  if (raw.front() == ' ' || raw.front() == '\t') {
    std::string_view value = trim_blanks(raw);
    if (!core::is_utf8(value)) return line;
    line.kind = HeaderLine::Kind::Continuation;
    line.value = value;
    return line;
  }
  std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return line;
  std::string_view name = raw.substr(0, colon);
  std::string_view value = trim_blanks(raw.substr(colon + 1));
  if (!is_header_name(name) || !core::is_utf8(value)) return line;
  line.kind = HeaderLine::Kind::Field;
  line.name = core::ascii_lower(name);
  line.value = value;
  return line;
}

}  // namespace zu::providers

#pragma once
// One line of an HTTP answer's header block as libcurl hands it over, read into what the transport
// keeps: a status line (which starts the block afresh), a field, the blank line that ends the block.

#include <cstdint>
#include <string>
#include <string_view>

namespace zu::providers {

struct HeaderLine {
  enum class Kind : unsigned char { Status, Field, Continuation, End, Ignored } kind = Kind::Ignored;
  std::uint16_t status = 0;  // Status: the code, 0 when the line carries none
  std::string name;          // Field: lower case
  std::string value;         // Field and Continuation: trimmed of blanks and tabs
};

// A field whose name is no token, or whose value is not UTF-8, is Ignored.
HeaderLine read_header_line(std::string_view raw);

}  // namespace zu::providers

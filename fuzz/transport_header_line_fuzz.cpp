// The header-line reader on any line: names it keeps are lower-case tokens, values are UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/utf8.hpp"
#include "providers/transport/header_line.hpp"
#include "providers/transport/prepared_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // A refused line is no failure: the checks below apply to the kinds Field, Continuation and
  // Status, and another kind passes untested.
  auto line = zu::providers::read_header_line(raw);
  using Kind = zu::providers::HeaderLine::Kind;
  if (line.kind == Kind::Field) {
    if (!zu::providers::is_header_name(line.name)) std::abort();
    for (char c : line.name)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  // A continuation has a value but no name to check here, so it shares this test and skips the one
  // above.
  if ((line.kind == Kind::Field || line.kind == Kind::Continuation) && !zu::core::is_utf8(line.value)) std::abort();
  if (line.kind == Kind::Status && line.status > 999) std::abort();
  return 0;
}

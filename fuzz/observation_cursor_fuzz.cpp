// Arbitrary texts as observation cursors. A cursor that decodes encodes back to a text that decodes to
// the same cursor; every refusal is one of the two cursor codes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/observation/cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zu::runtime;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cursor = decode_cursor(text);
  if (!cursor) {
    if (cursor.error().code != "invalid_cursor" && cursor.error().code != "unsupported_version") std::abort();
    return 0;
  }
  auto again = decode_cursor(encode_cursor(*cursor));
  if (!again || !(*again == *cursor)) std::abort();
  return 0;
}

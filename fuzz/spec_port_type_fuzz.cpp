// Port types: every accepted text writes back as itself, and its family is one of the eight.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/spec/port_type.hpp"

using namespace zu::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto type = parse_port_type(text)) {
    if (format_port_type(*type) != text) std::abort();
    const auto family = port_family(type->kind);
    if (std::find(kPortFamilies.begin(), kPortFamilies.end(), family) == kPortFamilies.end()) std::abort();
  }
  return 0;
}

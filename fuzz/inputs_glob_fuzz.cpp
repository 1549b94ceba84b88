// Glob segments: every UTF-8 segment translates to an expression the engine compiles, and a segment
// without `*`, `?` or `[` matches exactly itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/inputs/glob.hpp"
#include "core/json/utf8.hpp"

using namespace zu::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view segment(reinterpret_cast<const char*>(data), size);
  if (size > 4096 || !is_utf8(segment) || segment.find('\0') != std::string_view::npos) return 0;
  const auto re = compile_glob_segment(segment);
  if (!re) std::abort();
  if (segment.find_first_of("*?[") == std::string_view::npos &&
      !RE2::FullMatch(re2::StringPiece(segment.data(), segment.size()), *re))
    std::abort();
  return 0;
}

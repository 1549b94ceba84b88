/*
 * Tests names against RE2 patterns through one full-match helper, so a partly fitting port name
 * such as `image-2` fails.
 */
#include "core/spec/name_patterns.hpp"

#include <re2/re2.h>

namespace zu::core {
namespace {

bool full_match(const RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace

bool is_type_name(std::string_view text) {
  static const RE2 pattern(R"([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*)");
  return full_match(pattern, text);
}

bool is_port_name(std::string_view text) {
  static const RE2 pattern(R"([a-z][a-z0-9_]*)");
  return full_match(pattern, text);
}

// What follows the first comparison sign is hardly restricted; `blender 4.2` fails for want of a
// sign.
bool is_tool_requirement(std::string_view text) {
  static const RE2 pattern(R"([a-z0-9][a-z0-9_-]*(?:\s*[<>=!~].*)?)");
  return full_match(pattern, text);
}

}  // namespace zu::core

/*
 * Finds where the segments of a step path end, and derives the parent path by leaving out the last
 * segment.
 */
#include "viewer/layout/step_path.hpp"

namespace zu::viewer {
namespace {

bool is_plain_segment(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (const char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

StepSegments split_step_path(std::string_view path) {
  StepSegments out{path, {}};
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? path.size() : dot;
    if (!is_plain_segment(path.substr(start, end - start))) {
      // One odd segment drops the ends gathered so far: "a.b[1]" ends only at 6, not at 1 and 6.
      out.ends.assign(1, path.size());
      return out;
    }
    out.ends.push_back(end);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string_view parent_step_path(std::string_view path) {
  const StepSegments s = split_step_path(path);
  // At least one end exists even for an empty path, so this cannot wrap.
  return s.prefix(s.count() - 1);
}

}  // namespace zu::viewer

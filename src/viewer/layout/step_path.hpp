#pragma once
// A step path cut at its points into segments, when every segment is a plain lower-case name
// (a letter, then letters, digits and "_"); any other path, such as one with repeat keys in
// brackets, is one segment as a whole.

#include <cstddef>
#include <string_view>
#include <vector>

namespace zu::viewer {

struct StepSegments {
  std::string_view path;
  std::vector<std::size_t> ends;  // where each segment ends in `path`; never empty

  std::size_t count() const { return ends.size(); }
  // The join of the first k segments; the empty text for k = 0.
  std::string_view prefix(std::size_t k) const { return k == 0 ? std::string_view() : path.substr(0, ends[k - 1]); }
};

StepSegments split_step_path(std::string_view path);
// All segments but the last; the empty text (the root) for a one-segment path.
std::string_view parent_step_path(std::string_view path);

}  // namespace zu::viewer

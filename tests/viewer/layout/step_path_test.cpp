/*
 * Checks that a step path is cut at its dots only when all of it consists of plain lower-case
 * names, and that any other path stays a single segment.
 */
#include "viewer/layout/step_path.hpp"

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

std::vector<std::string_view> segments(std::string_view path) {
  const StepSegments s = split_step_path(path);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Each end is the index just past a segment, and the next one starts after the dot: for g.h.x
  // the ends 1, 3 and 5 give g, h and x.
  for (const std::size_t end : s.ends) {
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(SplitStepPath, SplitsOnlyPlainLowerCaseNames) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, V>> cases{
      {"draw", {"draw"}},
      {"entity.draw_2.x9", {"entity", "draw_2", "x9"}},
      {"", {""}},
      {"entity['ada'].draw", {"entity['ada'].draw"}},
      {"a.b[0]", {"a.b[0]"}},
      {"a..b", {"a..b"}},
      {"a.", {"a."}},
      {".a", {".a"}},
      {"A.b", {"A.b"}},
      {"a.B", {"a.B"}},
      {"a.1b", {"a.1b"}},
      {"a.b-c", {"a.b-c"}},
      {"_a.b", {"_a.b"}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(segments(path), expected) << path;
}

TEST(SplitStepPath, PrefixesAndParents) {
  const StepSegments s = split_step_path("g.h.x");
  EXPECT_EQ(s.prefix(0), "");
  EXPECT_EQ(s.prefix(1), "g");
  EXPECT_EQ(s.prefix(2), "g.h");
  EXPECT_EQ(s.prefix(3), "g.h.x");
  EXPECT_EQ(parent_step_path("g.h.x"), "g.h");
  EXPECT_EQ(parent_step_path("g"), "");
  // A path that is not split is one segment and so has no parent, despite its dot.
  EXPECT_EQ(parent_step_path("g.x['k']"), "");
  EXPECT_EQ(parent_step_path(""), "");
}

}  // namespace
}  // namespace zu::viewer

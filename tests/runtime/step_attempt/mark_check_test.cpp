/*
 * Checks which marks check_mark keeps and the exact words it refuses the others with. A mark goes
 * from JSON text through mark_from_value to check_mark, which answers an empty optional for a kept
 * mark and the refusal otherwise. The NaN mark is built in C++ instead, as JSON has no way to
 * write it.
 */
#include "runtime/step_attempt/mark_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/json.hpp"

namespace zu::runtime {
namespace {

// A failed conversion is recorded without ending the test, and a default Mark goes back so the
// remaining cases still run.
Mark read(std::string_view text) {
  auto mark = mark_from_value(core::parse_json(text).value());
  EXPECT_TRUE(mark.has_value()) << text;
  return mark.value_or(Mark{});
}

TEST(MarkCheck, ShapesAndCoordinates) {
  struct Case {
    const char* mark;
    const char* refusal;  // empty: kept
  };
  // A mark with no shape needs no geometry, yet a box it does carry is still held to the range, as
  // the -0.1 case shows.
  const Case cases[] = {
      {R"({"shape":"point","at":[0.5,0.25]})", ""},
      {R"({"shape":"point"})", "a point mark needs at: [x, y]"},
      {R"({"shape":"point","at":[0.5,1.2]})", "a mark's at lies in fractions of the image from 0 to 1, not 1.2"},
      {R"({"shape":"points","points":[[0,0]]})", "a points mark needs points: at least 2 [x, y] pairs"},
      {R"({"shape":"points"})", "a points mark needs points: at least 2 [x, y] pairs"},
      {R"({"shape":"points","points":[[0,0],[1,1]],"closed":true})", ""},
      {R"({"shape":"points","points":[[0,0],[0.5,-2]]})",
       "a mark's points lies in fractions of the image from 0 to 1, not -2"},
      {R"({"shape":"box"})", "a box mark needs box: [x0, y0, x1, y1]"},
      {R"({"box":[-0.1,0,1,1]})", "a mark's box lies in fractions of the image from 0 to 1, not -0.1"},
      {R"({"label":"no geometry"})", ""},
      // Every coordinate is checked whatever the shape, `at` first.
      {R"({"shape":"box","box":[0,0,1,1],"at":[2,0]})", "a mark's at lies in fractions of the image from 0 to 1, not 2"},
  };
  for (const Case& c : cases) {
    auto refusal = check_mark(read(c.mark));
    if (*c.refusal == '\0')
      EXPECT_FALSE(refusal.has_value()) << c.mark << ": " << refusal.value_or("");
    else
      EXPECT_EQ(refusal.value_or("(kept)"), c.refusal) << c.mark;
  }
}

TEST(MarkCheck, NotANumberIsNoFraction) {
  Mark mark;
  // NaN compares false with both bounds, so a test of the form x < 0 || x > 1 would let it
  // through.
  mark.at = std::array<double, 2>{std::numeric_limits<double>::quiet_NaN(), 0.5};
  EXPECT_EQ(check_mark(mark).value_or(""), "a mark's at lies in fractions of the image from 0 to 1, not NaN");
}

}  // namespace
}  // namespace zu::runtime

/*
 * Checks a mark in two passes: first that the member its shape needs is there, then that the
 * coordinates it carries are in range. The first failure found is the one reported.
 */
#include "runtime/step_attempt/mark_check.hpp"

#include <cmath>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::runtime {

namespace {

std::string number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return core::format_number(x);
}

// NaN fails both comparisons, so it is refused too.
std::optional<std::string> check_fraction(std::string_view member, double x) {
  if (x >= 0.0 && x <= 1.0) return std::nullopt;
  return "a mark's " + std::string(member) + " lies in fractions of the image from 0 to 1, not " + number_text(x);
}

}  // namespace

std::optional<std::string> check_mark(const Mark& mark) {
  // A mark without a shape skips this pass and is held to the coordinate checks alone.
  if (mark.shape) {
    switch (*mark.shape) {
      case MarkShape::point:
        if (!mark.at) return "a point mark needs at: [x, y]";
        break;
      case MarkShape::points:
        if (!mark.points || mark.points->size() < 2) return "a points mark needs points: at least 2 [x, y] pairs";
        break;
      case MarkShape::box:
        if (!mark.box) return "a box mark needs box: [x0, y0, x1, y1]";
        break;
    }
  }
  // Members are checked whatever the shape is: a point mark with a good `at` is still refused when
  // it also carries a box holding 1.2.
  if (mark.at)
    for (double x : *mark.at)
      if (auto refused = check_fraction("at", x)) return refused;
  if (mark.points)
    for (const auto& pair : *mark.points)
      for (double x : pair)
        if (auto refused = check_fraction("points", x)) return refused;
  if (mark.box)
    for (double x : *mark.box)
      if (auto refused = check_fraction("box", x)) return refused;
  return std::nullopt;
}

}  // namespace zu::runtime

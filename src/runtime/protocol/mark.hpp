#pragma once
// An annotation on a picture: a point, a line of points or a box, in fractions of the picture's width
// and height, with an optional caption, colour and tag. Members the protocol does not name are kept as
// they stand, after the named ones, in their order. Every member is optional.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

enum class MarkShape : std::uint8_t { point, points, box };

struct Mark {
  std::optional<MarkShape> shape;
  std::optional<std::array<double, 2>> at;
  std::optional<std::vector<std::array<double, 2>>> points;
  std::optional<std::array<double, 4>> box;
  std::optional<bool> closed;
  std::optional<std::string> label;
  std::optional<std::string> color;
  std::optional<std::string> tag;
  core::JsonObject other;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// An object only; numbers become 64-bit floats; `at` holds exactly 2, `box` 4 and each pair of `points`
// 2 numbers. The geometry is judged later, by the mark check.
core::ReadResult<Mark> mark_from_value(core::JsonValue value);
// The present members in order, then the others. Fails only on a coordinate that is not finite.
std::expected<core::JsonValue, std::string> mark_to_value(const Mark& mark);

struct MarkCodec {
  using value_type = Mark;
  core::CheckResult check(const core::JsonValue& v) const;
  Mark take(core::JsonValue& v) const;
  core::WriteResult put(const Mark& mark) const;
};

}  // namespace zu::runtime

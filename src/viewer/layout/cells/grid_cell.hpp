#pragma once
// One place on a container's grid: a column and a row, each counted from 0.

#include <compare>
#include <cstdint>

namespace zu::viewer {

struct GridCell {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

}  // namespace zu::viewer

/*
 * Checks that map_index renumbers grid cells by looking up the column and the row in separate
 * maps, and gives no list at all when a coordinate is missing.
 */
#include "viewer/layout/cells/cell_index.hpp"

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

TEST(MapIndex, RenumbersThroughBothMapsInListOrder) {
  const std::vector<GridCell> cells{{4, 7}, {4, 9}, {10, 7}};
  const std::map<std::uint32_t, std::uint32_t> columns{{4, 0}, {10, 1}};
  const std::map<std::uint32_t, std::uint32_t> rows{{7, 0}, {9, 1}};
  EXPECT_EQ(map_index(cells, columns, rows), (std::vector<GridCell>{{0, 0}, {0, 1}, {1, 0}}));
  // An empty list counts as success: the result is an empty vector, not nullopt.
  EXPECT_EQ(map_index({}, columns, rows), std::vector<GridCell>{});
}

TEST(MapIndex, RefusesACoordinateOutsideItsMap) {
  const std::map<std::uint32_t, std::uint32_t> columns{{4, 0}};
  const std::map<std::uint32_t, std::uint32_t> rows{{7, 0}};
  // Row 8 is unknown here and column 5 below, so each map is tested alone.
  EXPECT_EQ(map_index(std::vector<GridCell>{{4, 8}}, columns, rows), std::nullopt);
  EXPECT_EQ(map_index(std::vector<GridCell>{{5, 7}}, columns, rows), std::nullopt);
}

}  // namespace
}  // namespace zu::viewer

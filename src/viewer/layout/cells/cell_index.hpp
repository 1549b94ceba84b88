#pragma once
// Renumbering placed cells through a column map and a row map, so that the columns and rows in use
// become consecutive numbers from 0.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "viewer/layout/cells/grid_cell.hpp"

namespace zu::viewer {

// Each cell's column and row replaced by its map's value, in list order; none when a column or row
// is not a key of its map (the layout builds both maps from the same cells, so it never is).
std::optional<std::vector<GridCell>> map_index(std::span<const GridCell> cells,
                                               const std::map<std::uint32_t, std::uint32_t>& columns,
                                               const std::map<std::uint32_t, std::uint32_t>& rows);

}  // namespace zu::viewer

/*
 * Looks up each cell's column and row independently and collects the pairs, giving up the whole
 * list at the first miss.
 */
#include "viewer/layout/cells/cell_index.hpp"

namespace zu::viewer {

std::optional<std::vector<GridCell>> map_index(std::span<const GridCell> cells,
                                               const std::map<std::uint32_t, std::uint32_t>& columns,
                                               const std::map<std::uint32_t, std::uint32_t>& rows) {
  std::vector<GridCell> out;
  out.reserve(cells.size());
  for (const GridCell& cell : cells) {
    const auto column = columns.find(cell.column);
    const auto row = rows.find(cell.row);
    if (column == columns.end() || row == rows.end()) return std::nullopt;
    // With columns {2: 0, 5: 1} and rows {3: 0}, cell (5, 3) becomes (1, 0).
    out.push_back({column->second, row->second});
  }
  return out;
}

}  // namespace zu::viewer

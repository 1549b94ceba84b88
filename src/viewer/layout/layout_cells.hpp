#pragma once
// The automatic placement of one container's slots on a grid: a slot stands to the right of the
// slots that feed it, a chain keeps its row, a layer fills at most three rows per column, and the
// clusters that no edge joins stand side by side, the largest first.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zu::viewer {

// One place on a container's grid: a column and a row, each counted from 0.
struct GridCell {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

// A dependency between two slots of one container, from the upstream slot to the downstream one.
struct SlotEdge {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  friend bool operator==(const SlotEdge&, const SlotEdge&) = default;
};

// One cell per slot, in slot order; the columns in use are exactly 0 to C-1 and the rows 0 to R-1.
// The result depends only on the slot count and the set of edges: their order, repeats and
// self-loops change nothing. Slot counts of 2^32 - 1 and above are not supported; an edge with an
// endpoint outside the slots is ignored.
std::vector<GridCell> layout_cells(std::uint64_t slot_count, std::span<const SlotEdge> edges);

// Renumbering placed cells through a column map and a row map, so that the columns and rows in use
// become consecutive numbers from 0: each cell's column and row replaced by its map's value, in list
// order; none when a column or row is not a key of its map (the layout builds both maps from the same
// cells, so it never is).
std::optional<std::vector<GridCell>> map_index(std::span<const GridCell> cells,
                                               const std::map<std::uint32_t, std::uint32_t>& columns,
                                               const std::map<std::uint32_t, std::uint32_t>& rows);

}  // namespace zu::viewer

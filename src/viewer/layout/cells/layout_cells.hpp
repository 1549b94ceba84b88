#pragma once
// The automatic placement of one container's slots on a grid: a slot stands to the right of the
// slots that feed it, a chain keeps its row, a layer fills at most three rows per column, and the
// clusters that no edge joins stand side by side, the largest first.

#include <cstdint>
#include <span>
#include <vector>

#include "viewer/layout/cells/grid_cell.hpp"

namespace zu::viewer {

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

}  // namespace zu::viewer

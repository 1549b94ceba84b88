/*
 * Checks how layout_cells turns a slot count and directed edges into one grid cell per slot. Small
 * graphs pin the rules: connected slots form a cluster, clusters stand side by side with the
 * larger first, and an edge outside a cycle moves its target to a later column. Random graphs then
 * check properties instead of fixed cells: no unused column or row, no influence of edge order or
 * repeats, and edges that point right. The last tests cover map_index, which renumbers cells
 * through two maps.
 */
#include "viewer/layout/layout_cells.hpp"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

struct CellsCase {
  const char* name;
  std::uint64_t slots;
  std::vector<SlotEdge> edges;
  std::vector<GridCell> cells;  // (column, row) of each slot
};

// In the worked example slot 0 leads to 1, 2, 3 and 4. Three of them fill column 1, so slot 4
// spills to column 2, row 0. The edge from 5 back to 3 closes a cycle and is not followed, so slot
// 5 comes after both columns, in column 3, on row 2 like its predecessor 3.
TEST(LayoutCells, PlacesSmallGraphs) {
  const std::vector<CellsCase> cases{
      {"no slots", 0, {}, {}},
      {"no edges: one row, one column each", 3, {}, {{0, 0}, {1, 0}, {2, 0}}},
      {"chain", 3, {{0, 1}, {1, 2}}, {{0, 0}, {1, 0}, {2, 0}}},
      {"two slots in a cycle", 2, {{0, 1}, {1, 0}}, {{0, 0}, {1, 0}}},
      {"a self-loop joins nothing", 3, {{1, 1}, {0, 2}}, {{0, 0}, {2, 0}, {1, 0}}},
      {"an edge to an earlier slot outside a cycle stays", 4, {{3, 1}}, {{2, 0}, {1, 0}, {3, 0}, {0, 0}}},
      {"worked example",
       6,
       {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {3, 5}, {5, 3}},
       {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {3, 2}}},
      {"keys 2 and 0 leave row 1 empty",
       6,
       {{0, 1}, {0, 2}, {0, 3}, {3, 4}, {1, 5}},
       {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 0}}},
      {"three slots of key 1 take rows 1 to 3",
       6,
       {{0, 1}, {0, 2}, {2, 3}, {2, 4}, {2, 5}},
       {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {2, 3}}},
      {"five slots spill into a second column; the next layer starts two further on",
       7,
       {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {5, 6}},
       {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {3, 1}}},
      {"a spilling layer counts rows from its smallest key",
       8,
       {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}, {1, 6}, {3, 7}},
       {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {3, 0}}},
      {"the larger cluster first", 5, {{1, 2}, {2, 3}, {0, 4}}, {{3, 0}, {0, 0}, {1, 0}, {2, 0}, {4, 0}}},
      {"equal clusters: the smaller first slot first", 4, {{2, 3}, {1, 0}}, {{1, 0}, {0, 0}, {2, 0}, {3, 0}}},
  };
  for (const CellsCase& c : cases) EXPECT_EQ(layout_cells(c.slots, c.edges), c.cells) << c.name;
}

TEST(LayoutCells, IgnoresEdgesOutsideTheSlots) {
  // Each edge has one end outside slots 0 and 1, so neither counts and the slots stand side by
  // side as if unconnected.
  EXPECT_EQ(layout_cells(2, std::vector<SlotEdge>{{0, 5}, {7, 1}}), (std::vector<GridCell>{{0, 0}, {1, 0}}));
}

// Columns 0..C-1 and rows 0..R-1, each used by some slot.
void expect_dense(const std::vector<GridCell>& cells) {
  std::set<std::uint32_t> columns, rows;
  for (const GridCell& c : cells) {
    columns.insert(c.column);
    rows.insert(c.row);
  }
  // An empty set has no last element, so rbegin() must not be dereferenced below.
  if (cells.empty()) return;
  // The set holds distinct values, so the largest plus one equals the count only without gaps: {0,
  // 2} would give 3 against 2.
  EXPECT_EQ(*columns.rbegin() + 1, columns.size());
  EXPECT_EQ(*rows.rbegin() + 1, rows.size());
}

TEST(LayoutCells, EdgeOrderAndRepeatsChangeNothing) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t n = 1 + random() % 40;
    std::vector<SlotEdge> edges;
    const std::uint64_t m = random() % (3 * n);
    for (std::uint64_t i = 0; i < m; ++i) edges.push_back({random() % n, random() % n});
    const std::vector<GridCell> base = layout_cells(n, edges);
    ASSERT_EQ(base.size(), n);
    expect_dense(base);

    std::vector<SlotEdge> shuffled = edges;
    // With m at 0 or 1 this loop does not run, so the remainder by m never divides by zero.
    for (std::uint64_t i = 0; i < m / 2; ++i) shuffled.push_back(edges[random() % m]);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    EXPECT_EQ(layout_cells(n, shuffled), base) << "round " << round;
  }
}

TEST(LayoutCells, AnAcyclicEdgeAlwaysPointsRight) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t n = 1 + random() % 40;
    // A random order of the slots; edges follow it, so many lead to earlier slot numbers.
    std::vector<std::uint64_t> rank(n);
    for (std::uint64_t i = 0; i < n; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), random);
    std::vector<SlotEdge> edges;
    for (std::uint64_t i = 0; i < 2 * n; ++i) {
      const std::uint64_t a = random() % n, b = random() % n;
      // Pointing each edge from the lower to the higher rank rules out cycles. Equal ends are
      // skipped because a self-loop could never point right.
      if (a != b) edges.push_back(rank[a] < rank[b] ? SlotEdge{a, b} : SlotEdge{b, a});
    }
    const std::vector<GridCell> cells = layout_cells(n, edges);
    for (const SlotEdge& e : edges) EXPECT_GT(cells[e.to].column, cells[e.from].column) << "round " << round;
  }
}

TEST(LayoutCells, LongChainsAndCyclesNeedNoDeepStack) {
  constexpr std::uint64_t n = 300'000;
  std::vector<SlotEdge> chain;
  for (std::uint64_t i = 0; i + 1 < n; ++i) chain.push_back({i, i + 1});
  std::vector<SlotEdge> cycle = chain;
  // The extra edge leads from the last slot back to slot 0 and must change no cell, so both inputs
  // expect slot 299,999 in column 299,999, row 0.
  cycle.push_back({n - 1, 0});
  for (const auto& edges : {chain, cycle}) {
    const std::vector<GridCell> cells = layout_cells(n, edges);
    ASSERT_EQ(cells.size(), n);
    EXPECT_EQ(cells.back(), (GridCell{static_cast<std::uint32_t>(n - 1), 0}));
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](const GridCell& c) { return c.row == 0; }));
  }
}

TEST(MapIndex, RenumbersThroughBothMapsInListOrder) {
  const std::vector<GridCell> cells{{4, 7}, {4, 9}, {10, 7}};
  const std::map<std::uint32_t, std::uint32_t> columns{{4, 0}, {10, 1}};
  const std::map<std::uint32_t, std::uint32_t> rows{{7, 0}, {9, 1}};
  // Column 10 maps to 1 and row 7 to 0, so {10, 7} becomes {1, 0}.
  EXPECT_EQ(map_index(cells, columns, rows), (std::vector<GridCell>{{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(map_index({}, columns, rows), std::vector<GridCell>{});
}

TEST(MapIndex, RefusesACoordinateOutsideItsMap) {
  const std::map<std::uint32_t, std::uint32_t> columns{{4, 0}};
  const std::map<std::uint32_t, std::uint32_t> rows{{7, 0}};
  // A single unknown coordinate, here row 8, leaves no result for the list.
  EXPECT_EQ(map_index(std::vector<GridCell>{{4, 8}}, columns, rows), std::nullopt);
  EXPECT_EQ(map_index(std::vector<GridCell>{{5, 7}}, columns, rows), std::nullopt);
}

}  // namespace
}  // namespace zu::viewer

#include "viewer/layout/layout_cells.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace zu::viewer {
namespace {

using Index = std::uint32_t;
constexpr Index kAbsent = 0xFFFFFFFFu;

// Adjacency lists packed into two arrays: the targets of node u are targets[offsets[u], offsets[u+1]).
struct Adjacency {
  std::vector<Index> offsets;
  std::vector<Index> targets;

  std::span<const Index> of(Index u) const {
    return std::span<const Index>(targets).subspan(offsets[u], offsets[u + 1] - offsets[u]);
  }
};

// Builds the adjacency of the pairs, in pair order; `reverse` lists each pair under its second node.
Adjacency adjacency(Index n, std::span<const std::pair<Index, Index>> pairs, bool reverse) {
  Adjacency a;
  a.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& [from, to] : pairs) ++a.offsets[(reverse ? to : from) + 1];
  for (Index u = 0; u < n; ++u) a.offsets[u + 1] += a.offsets[u];
  a.targets.resize(pairs.size());
  std::vector<Index> fill(a.offsets.begin(), a.offsets.end() - 1);
  for (const auto& [from, to] : pairs) {
    if (reverse) a.targets[fill[to]++] = from;
    else a.targets[fill[from]++] = to;
  }
  return a;
}

// Tarjan's strongly connected components with an explicit stack, so a long path cannot exhaust the
// call stack. A component is numbered only after every component it reaches, so along any edge
// between two components the number falls.
struct Components {
  std::vector<Index> of;
  Index count = 0;
};

Components strong_components(Index n, const Adjacency& out) {
  std::vector<Index> index(n, kAbsent), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<Index> stack;
  struct Frame {
    Index node;
    Index next;  // position of the next edge to follow in out.targets
  };
  std::vector<Frame> calls;
  Components c;
  c.of.assign(n, kAbsent);
  Index counter = 0;
  for (Index start = 0; start < n; ++start) {
    if (index[start] != kAbsent) continue;
    index[start] = low[start] = counter++;
    stack.push_back(start);
    on_stack[start] = true;
    calls.push_back({start, out.offsets[start]});
    while (!calls.empty()) {
      Frame& f = calls.back();
      const Index v = f.node;
      if (f.next < out.offsets[v + 1]) {
        const Index w = out.targets[f.next++];
        if (index[w] == kAbsent) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.push_back({w, out.offsets[w]});  // f is not used after this push
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      if (low[v] == index[v]) {
        Index w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          c.of[w] = c.count;
        } while (w != v);
        ++c.count;
      }
      if (!calls.empty()) {
        const Index parent = calls.back().node;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return c;
}

// Disjoint sets with union by size and path halving; no recursion.
struct DisjointSets {
  std::vector<Index> parent;
  std::vector<Index> size;

  explicit DisjointSets(Index n) : parent(n), size(n, 1) {
    for (Index i = 0; i < n; ++i) parent[i] = i;
  }
  Index find(Index x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(Index a, Index b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size[a] < size[b]) std::swap(a, b);
    parent[b] = a;
    size[a] += size[b];
  }
};

}  // namespace

std::vector<GridCell> layout_cells(std::uint64_t slot_count, std::span<const SlotEdge> edges) {
  if (slot_count == 0) return {};
  const Index n = static_cast<Index>(slot_count);

  std::vector<std::pair<Index, Index>> given;
  given.reserve(edges.size());
  for (const SlotEdge& e : edges)
    if (e.from < slot_count && e.to < slot_count) given.emplace_back(static_cast<Index>(e.from), static_cast<Index>(e.to));

  // Cycles are broken inside each component by keeping only the edges that lead to a later slot.
  const Components components = strong_components(n, adjacency(n, given, false));
  std::vector<std::pair<Index, Index>> kept;
  kept.reserve(given.size());
  for (const auto& [a, b] : given)
    if (a < b || components.of[a] != components.of[b]) kept.emplace_back(a, b);
  const Adjacency kept_out = adjacency(n, kept, false);
  const Adjacency predecessors = adjacency(n, kept, true);

  // A topological order of the kept edges: components against the fall of their numbers, and the
  // slots of one component in ascending order (inside a component only edges to later slots remain).
  // It is built, not searched for, so it cannot fail.
  std::vector<Index> by_component_offsets(static_cast<std::size_t>(components.count) + 1, 0);
  for (Index s = 0; s < n; ++s) ++by_component_offsets[components.of[s] + 1];
  for (Index c = 0; c < components.count; ++c) by_component_offsets[c + 1] += by_component_offsets[c];
  std::vector<Index> by_component(n);
  {
    std::vector<Index> fill(by_component_offsets.begin(), by_component_offsets.end() - 1);
    for (Index s = 0; s < n; ++s) by_component[fill[components.of[s]]++] = s;
  }
  std::vector<std::uint64_t> layer(n, 0);
  for (Index c = components.count; c-- > 0;) {
    for (Index i = by_component_offsets[c]; i < by_component_offsets[c + 1]; ++i) {
      const Index u = by_component[i];
      for (const Index v : kept_out.of(u)) layer[v] = std::max(layer[v], layer[u] + 1);
    }
  }

  // Clusters: weakly connected over every given edge, dropped ones included.
  DisjointSets sets(n);
  for (const auto& [a, b] : given) sets.join(a, b);
  std::vector<Index> cluster_of_root(n, kAbsent);
  std::vector<std::vector<Index>> clusters;
  for (Index s = 0; s < n; ++s) {
    const Index root = sets.find(s);
    if (cluster_of_root[root] == kAbsent) {
      cluster_of_root[root] = static_cast<Index>(clusters.size());
      clusters.emplace_back();
    }
    clusters[cluster_of_root[root]].push_back(s);
  }
  std::sort(clusters.begin(), clusters.end(), [](const std::vector<Index>& a, const std::vector<Index>& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a.front() < b.front();
  });

  std::vector<GridCell> raw(n);
  std::uint32_t column = 0;
  std::vector<std::size_t> layer_offsets;
  std::vector<Index> by_layer;
  std::vector<std::pair<std::uint32_t, Index>> keyed;
  for (const std::vector<Index>& cluster : clusters) {
    std::uint64_t top = 0;
    for (const Index s : cluster) top = std::max(top, layer[s]);
    layer_offsets.assign(static_cast<std::size_t>(top) + 2, 0);
    for (const Index s : cluster) ++layer_offsets[layer[s] + 1];
    for (std::size_t l = 0; l <= top; ++l) layer_offsets[l + 1] += layer_offsets[l];
    by_layer.resize(cluster.size());
    {
      std::vector<std::size_t> fill(layer_offsets.begin(), layer_offsets.end() - 1);
      for (const Index s : cluster) by_layer[fill[layer[s]]++] = s;
    }
    for (std::size_t l = 0; l <= top; ++l) {
      keyed.clear();
      for (std::size_t i = layer_offsets[l]; i < layer_offsets[l + 1]; ++i) {
        const Index s = by_layer[i];
        // Every predecessor stands in an earlier layer of this cluster, so it is placed already.
        std::uint32_t key = 0;
        bool first = true;
        for (const Index p : predecessors.of(s)) {
          if (first || raw[p].row < key) key = raw[p].row;
          first = false;
        }
        keyed.emplace_back(key, s);
      }
      if (keyed.empty()) continue;
      std::sort(keyed.begin(), keyed.end());
      if (keyed.size() <= 3) {
        std::uint32_t taken[3];
        std::size_t taken_count = 0;
        for (const auto& [key, s] : keyed) {
          std::uint32_t row = key;
          while (std::find(taken, taken + taken_count, row) != taken + taken_count) ++row;
          taken[taken_count++] = row;
          raw[s] = {column, row};
        }
        column += 1;
      } else {
        const std::uint32_t k0 = keyed.front().first;
        for (std::size_t i = 0; i < keyed.size(); ++i)
          raw[keyed[i].second] = {column + static_cast<std::uint32_t>(i / 3), k0 + static_cast<std::uint32_t>(i % 3)};
        column += static_cast<std::uint32_t>((keyed.size() + 2) / 3);
      }
    }
  }

  // The placement leaves no gaps already; numbering the columns and rows in use makes that density
  // part of the result rather than a property of the placement.
  std::map<std::uint32_t, std::uint32_t> columns, rows;
  for (const GridCell& c : raw) {
    columns.emplace(c.column, 0);
    rows.emplace(c.row, 0);
  }
  std::uint32_t rank = 0;
  for (auto& [value, number] : columns) number = rank++;
  rank = 0;
  for (auto& [value, number] : rows) number = rank++;
  auto cells = map_index(raw, columns, rows);
  return cells ? std::move(*cells) : raw;
}

std::optional<std::vector<GridCell>> map_index(std::span<const GridCell> cells,
                                               const std::map<std::uint32_t, std::uint32_t>& columns,
                                               const std::map<std::uint32_t, std::uint32_t>& rows) {
  std::vector<GridCell> out;
  out.reserve(cells.size());
  for (const GridCell& cell : cells) {
    const auto column = columns.find(cell.column);
    const auto row = rows.find(cell.row);
    if (column == columns.end() || row == rows.end()) return std::nullopt;
    out.push_back({column->second, row->second});
  }
  return out;
}

}  // namespace zu::viewer

#include "viewer/layout/compute_layout.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "viewer/layout/layout_cells.hpp"
#include "viewer/layout/step_path.hpp"

namespace zu::viewer {
namespace {

using Index = std::uint32_t;

// A slot's place among the slots of its container: band, then value, then path.
struct SlotKey {
  std::uint8_t band = 3;
  std::uint64_t value = 0;
  std::string_view path;
  friend auto operator<=>(const SlotKey&, const SlotKey&) = default;
};

// A member's place in the member order.
struct OrderKey {
  std::uint8_t band = 0;
  std::uint64_t value = 0;
  std::optional<std::string_view> label;  // none sorts before every text
  std::span<const std::uint64_t> take;    // a proper prefix sorts first
  std::string_view id;
};

std::strong_ordering operator<=>(const OrderKey& a, const OrderKey& b) {
  if (auto c = a.band <=> b.band; c != 0) return c;
  if (auto c = a.value <=> b.value; c != 0) return c;
  if (auto c = a.label <=> b.label; c != 0) return c;
  if (auto c = std::lexicographical_compare_three_way(a.take.begin(), a.take.end(), b.take.begin(), b.take.end());
      c != 0)
    return c;
  return a.id <=> b.id;
}

void keep_smaller(std::optional<OrderKey>& best, const OrderKey& candidate) {
  if (!best || candidate < *best) best = candidate;
}

void keep_smaller(std::optional<std::uint64_t>& best, std::uint64_t candidate) {
  if (!best || candidate < *best) best = candidate;
}

std::string_view node_address(const LayoutNode& node) {
  if (node.step) return *node.step;
  if (node.path) return *node.path;
  return node.id;
}

std::string_view pending_address(const LayoutPending& pending) { return pending.step ? *pending.step : pending.path; }

std::string_view segment(const StepSegments& s, std::size_t i) {
  const std::size_t start = i == 0 ? 0 : s.ends[i - 1] + 1;
  return s.path.substr(start, s.ends[i] - start);
}

// A known step path: a slot of the container that is its parent path.
struct Known {
  std::string_view path;  // the key of its entry in `Slots::index`, which stays where it is
  std::optional<std::uint64_t> node_min;
  std::optional<std::uint64_t> pending_min;
  Index container = 0;
  Index slot = 0;
};

struct Container {
  std::vector<Index> slots;  // known paths, in slot order once sorted
  std::vector<SlotEdge> edges;
};

class Slots {
 public:
  explicit Slots(std::size_t expected) {
    index_.reserve(expected);
    known_.reserve(expected);
  }
  Index intern(std::string_view path) {
    if (auto it = index_.find(path); it != index_.end()) return it->second;
    const auto [it, inserted] = index_.emplace(std::string(path), static_cast<Index>(known_.size()));
    known_.push_back({it->first});
    return it->second;
  }
  std::optional<Index> find(std::string_view path) const {
    const auto it = index_.find(path);
    return it == index_.end() ? std::nullopt : std::optional<Index>(it->second);
  }
  // register_step_path: every prefix of an address becomes known; `position`, when given, lowers
  // the minimum that `field` selects on each prefix.
  void register_step_path(const StepSegments& segments, std::optional<std::uint64_t> position,
                          std::optional<std::uint64_t> Known::*field) {
    for (std::size_t k = 1; k <= segments.count(); ++k) {
      const Index i = intern(segments.prefix(k));
      if (position && field) keep_smaller(known_[i].*field, *position);
    }
  }
  std::vector<Known>& known() { return known_; }

 private:
  LayoutTable<Index> index_;
  std::vector<Known> known_;
};

}  // namespace

LayoutReport compute_layout(const LayoutInput& input, std::optional<std::string> cursor) {
  Slots slots(input.step_orders.size() + 2 * (input.nodes.size() + input.pending.size()) + input.scopes.size());

  // Known step paths: the declared steps, and every prefix of every node, pending and scope address.
  for (const auto& [path, order] : input.step_orders) slots.intern(path);
  std::vector<StepSegments> node_segments;
  node_segments.reserve(input.nodes.size());
  for (const LayoutNode& node : input.nodes) {
    node_segments.push_back(split_step_path(node_address(node)));
    std::optional<std::uint64_t> position;
    if (auto it = input.instance_positions.find(node.id); it != input.instance_positions.end()) position = it->second;
    slots.register_step_path(node_segments.back(), position, &Known::node_min);
  }
  std::vector<StepSegments> pending_segments;
  pending_segments.reserve(input.pending.size());
  for (const LayoutPending& pending : input.pending) {
    pending_segments.push_back(split_step_path(pending_address(pending)));
    std::optional<std::uint64_t> ordinal;
    if (auto it = input.pending_ordinals.find(pending.path); it != input.pending_ordinals.end()) ordinal = it->second;
    slots.register_step_path(pending_segments.back(), ordinal, &Known::pending_min);
  }
  std::vector<StepSegments> scope_segments;
  scope_segments.reserve(input.scopes.size());
  for (const LayoutScope& scope : input.scopes) {
    scope_segments.push_back(split_step_path(scope.step));
    slots.register_step_path(scope_segments.back(), std::nullopt, nullptr);
  }

  // Containers, each with its slots sorted by slot key.
  std::vector<Known>& known = slots.known();
  LayoutTable<Index> container_index;
  std::vector<Container> containers;
  std::vector<SlotKey> keys(known.size());
  for (Index i = 0; i < known.size(); ++i) {
    const std::string_view parent = parent_step_path(known[i].path);
    auto it = container_index.find(parent);
    if (it == container_index.end())
      it = container_index.emplace(std::string(parent), static_cast<Index>(containers.size())).first;
    if (it->second == containers.size()) containers.emplace_back();
    known[i].container = it->second;
    containers[it->second].slots.push_back(i);

    SlotKey& key = keys[i];
    key.path = known[i].path;
    const auto declared = input.step_orders.find(known[i].path);
    if (declared != input.step_orders.end() && declared->second) key = {0, *declared->second, key.path};
    else if (known[i].node_min) key = {1, *known[i].node_min, key.path};
    else if (known[i].pending_min) key = {2, *known[i].pending_min, key.path};
  }
  for (Container& c : containers) {
    std::sort(c.slots.begin(), c.slots.end(), [&](Index a, Index b) { return keys[a] < keys[b]; });
    for (Index s = 0; s < c.slots.size(); ++s) known[c.slots[s]].slot = s;
  }

  // Member addresses: the first node of an id wins.
  std::unordered_map<std::string_view, Index> node_of_id;
  node_of_id.reserve(input.nodes.size());
  for (Index i = 0; i < input.nodes.size(); ++i) node_of_id.emplace(input.nodes[i].id, i);

  // lift_edge: a dependency of an owner at address B on the node D at address A becomes an edge in
  // the deepest container that holds both, between the two slots that lead down to A and to B.
  auto lift_edge = [&](std::string_view dependency, const StepSegments& b) {
    const auto found = node_of_id.find(dependency);
    if (found == node_of_id.end()) return;
    const StepSegments& a = node_segments[found->second];
    std::size_t k = 0;
    const std::size_t limit = std::min(a.count(), b.count()) - 1;
    while (k < limit && segment(a, k) == segment(b, k)) ++k;
    const std::string_view from = a.prefix(k + 1);
    const std::string_view to = b.prefix(k + 1);
    if (from == to) return;
    const auto from_index = slots.find(from);
    const auto to_index = slots.find(to);
    if (!from_index || !to_index || known[*from_index].container != known[*to_index].container) return;
    containers[known[*from_index].container].edges.push_back({known[*from_index].slot, known[*to_index].slot});
  };
  for (Index i = 0; i < input.nodes.size(); ++i)
    for (const std::string& dependency : input.nodes[i].deps) lift_edge(dependency, node_segments[i]);
  for (Index i = 0; i < input.scopes.size(); ++i)
    for (const std::string& source : input.scopes[i].input_sources) lift_edge(source, scope_segments[i]);
  for (Index i = 0; i < input.pending.size(); ++i)
    for (const std::string& dependency : input.pending[i].waiting_on) lift_edge(dependency, pending_segments[i]);
  for (Container& c : containers) {
    std::sort(c.edges.begin(), c.edges.end(),
              [](const SlotEdge& x, const SlotEdge& y) { return std::pair(x.from, x.to) < std::pair(y.from, y.to); });
    c.edges.erase(std::unique(c.edges.begin(), c.edges.end()), c.edges.end());
  }

  LayoutReport report;
  report.cursor = std::move(cursor);

  // Cells: containers depth first from the root, each container's slots in slot order, so that a
  // slot's subtree follows it. A container is reached only through its own slot in its parent.
  report.cells.reserve(known.size());
  std::vector<std::string_view> stack{std::string_view()};
  while (!stack.empty()) {
    const std::string_view path = stack.back();
    stack.pop_back();
    const auto it = container_index.find(path);
    if (it == container_index.end()) continue;
    const Container& c = containers[it->second];
    const std::vector<GridCell> cells = layout_cells(c.slots.size(), c.edges);
    for (std::size_t i = 0; i < c.slots.size() && i < cells.size(); ++i)
      report.cells.insert({std::string(known[c.slots[i]].path), CellEntry{cells[i].column, cells[i].row}});
    for (std::size_t i = c.slots.size(); i-- > 0;)
      if (!known[c.slots[i]].path.empty()) stack.push_back(known[c.slots[i]].path);
  }

  // Member order.
  auto node_order_key = [&](const LayoutNode& node) {
    if (auto it = input.recorded_positions.find(node.id); it != input.recorded_positions.end())
      return OrderKey{0, it->second, std::nullopt, {}, {}};
    return OrderKey{1, 0, node.key ? std::optional<std::string_view>(*node.key) : std::nullopt, node.take, node.id};
  };
  auto member_order_key = [&](const std::string& id) -> std::optional<OrderKey> {
    if (auto it = node_of_id.find(id); it != node_of_id.end() && input.nodes[it->second].drawn)
      return node_order_key(input.nodes[it->second]);
    if (auto it = input.instance_positions.find(id); it != input.instance_positions.end())
      return OrderKey{2, it->second, std::nullopt, {}, {}};
    return std::nullopt;
  };
  auto own_scope_key = [&](const LayoutScope& scope) {
    std::optional<OrderKey> best;
    for (const std::string& id : scope.nodes)
      if (auto key = member_order_key(id)) keep_smaller(best, *key);
    for (const std::string& path : scope.pending)
      if (auto it = input.pending_ordinals.find(path); it != input.pending_ordinals.end())
        keep_smaller(best, OrderKey{3, it->second, std::nullopt, {}, {}});
    return best;
  };

  // scope_order_key: the smallest key of its members and its child scopes, each scope computed
  // once. The walk keeps its own stack, so deep nesting cannot exhaust the call stack, and a child
  // that is still being computed (a parent cycle, which checked scopes never have) is passed over.
  const std::vector<LayoutScope>& scopes = input.scopes;
  std::unordered_map<std::string_view, std::vector<Index>> children;
  for (Index i = 0; i < scopes.size(); ++i)
    if (scopes[i].parent) children[*scopes[i].parent].push_back(i);
  static const std::vector<Index> kNoChildren;
  auto children_of = [&](Index s) -> const std::vector<Index>& {
    const auto it = children.find(scopes[s].id);
    return it == children.end() ? kNoChildren : it->second;
  };
  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(scopes.size(), kNew);
  std::vector<std::optional<OrderKey>> best(scopes.size());
  std::vector<OrderKey> scope_key(scopes.size());
  struct Frame {
    Index scope;
    const std::vector<Index>* children;
    std::size_t next;
  };
  std::vector<Frame> walk;
  auto open = [&](Index s) {
    state[s] = kOpen;
    best[s] = own_scope_key(scopes[s]);
    walk.push_back({s, &children_of(s), 0});
  };
  for (Index root = 0; root < scopes.size(); ++root) {
    if (state[root] != kNew) continue;
    open(root);
    while (!walk.empty()) {
      Frame& f = walk.back();
      if (f.next < f.children->size()) {
        const Index child = (*f.children)[f.next++];
        if (state[child] == kNew) open(child);  // f is not used after this push
        else if (state[child] == kDone) keep_smaller(best[f.scope], scope_key[child]);
        continue;
      }
      const Index s = f.scope;
      walk.pop_back();
      const LayoutScope& scope = scopes[s];
      scope_key[s] = best[s] ? *best[s] : OrderKey{4, 0, std::string_view(scope.path), scope.take, scope.id};
      state[s] = kDone;
      if (!walk.empty()) keep_smaller(best[walk.back().scope], scope_key[s]);
    }
  }

  std::vector<std::pair<OrderKey, std::string_view>> entries;
  entries.reserve(input.nodes.size() + scopes.size());
  for (const LayoutNode& node : input.nodes)
    if (node.drawn) entries.emplace_back(node_order_key(node), node.id);
  for (Index s = 0; s < scopes.size(); ++s) entries.emplace_back(scope_key[s], scopes[s].id);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    if (auto c = x.first <=> y.first; c != 0) return c < 0;
    return x.second < y.second;
  });
  // Equal ids meet side by side here; the set also keeps out an id that a broken input repeats
  // under two different keys, so `order` never holds an id twice.
  std::unordered_set<std::string_view> placed;
  placed.reserve(entries.size());
  report.order.reserve(entries.size());
  for (const auto& [key, id] : entries)
    if (placed.insert(id).second) report.order.emplace_back(id);
  return report;
}

}  // namespace zu::viewer

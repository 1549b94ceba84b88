#pragma once
// What a plan, or a plan with its run, is reduced to before the automatic layout: the nodes to draw
// or account for, the display scopes, the pending repeats and four lookup tables. It owns its texts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zu::viewer {

struct LayoutTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A table looked up by key only: nothing in the layout depends on its iteration order.
template <typename V>
using LayoutTable = std::unordered_map<std::string, V, LayoutTextHash, std::equal_to<>>;

struct LayoutNode {
  std::string id;
  std::vector<std::uint64_t> take;  // empty when the source has none
  // The ids it depends on; may repeat and may name ids that have no node.
  std::vector<std::string> deps;
  std::optional<std::string> path;
  std::optional<std::string> step;
  std::optional<std::string> key;
  bool drawn = true;  // only drawn nodes enter the member order
};

struct LayoutScope {
  std::string id;
  std::string path;
  std::string step;
  std::vector<std::uint64_t> take;
  std::vector<std::string> nodes;          // member instance ids
  std::vector<std::string> pending;        // member pending paths
  std::vector<std::string> input_sources;  // the sources of its input bindings
  std::optional<std::string> parent;
};

struct LayoutPending {
  std::string path;
  std::vector<std::string> waiting_on;
  std::optional<std::string> step;
};

struct LayoutInput {
  std::vector<LayoutNode> nodes;  // no two with the same id
  std::vector<LayoutScope> scopes;
  std::vector<LayoutPending> pending;
  LayoutTable<std::optional<std::uint64_t>> step_orders;  // declared step path to its order
  LayoutTable<std::uint64_t> recorded_positions;          // id to its place in the authoritative list
  LayoutTable<std::uint64_t> instance_positions;          // id to its place in the plan's instances
  LayoutTable<std::uint64_t> pending_ordinals;            // pending path to its ordinal
};

}  // namespace zu::viewer

#pragma once
// Reducing a plan document ("zu-graph-v1"), and for a run also its read model, to the layout input,
// and the two entry points that lay it out: a plan alone, and a run. Neither fails: a malformed
// member is skipped, and the worst case is an empty layout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "viewer/layout/layout_input.hpp"
#include "viewer/layout/layout_report.hpp"

namespace zu::viewer {

// What the layout reads of one node of a run's read model: views into the caller's document, which
// outlives the call.
struct LayoutViewNode {
  std::string_view id;
  std::string_view path;
  std::optional<std::string_view> step;
  std::span<const std::uint64_t> take;     // empty when the node has none
  std::optional<std::string_view> key;     // only a key that holds a text; absent or null is none
  std::span<const std::string> reads;
  std::span<const std::string> needs;      // empty when the node has none
  std::optional<std::string_view> judges;  // only a judges member that holds a text
  const core::JsonValue* bindings = nullptr;
  bool named_by_event = false;  // node events named its id
};

// What the layout reads of a run's read model besides its nodes; null pointers are absent members.
struct LayoutRunView {
  std::vector<LayoutViewNode> nodes;  // in the document's order
  // The instances of the latest scope update, when its expansion lists were valid and it had one.
  const core::JsonList* recorded_instances = nullptr;
  const core::JsonValue* recorded_scopes = nullptr;  // the recorded scopes that passed their check
  std::vector<const core::JsonValue*> recorded_instances_by_id;  // the latest of each id, ascending id
  std::vector<const core::JsonValue*> recorded_pending_by_path;  // the latest of each path, ascending path
};

// The starting input: the plan's step orders, instance positions and pending ordinals, empty lists.
LayoutInput layout_indexes(const core::JsonValue& plan);
// A node record from a plan or recorded instance; none without a text id.
std::optional<LayoutNode> layout_node_from_instance(const core::JsonValue& instance, bool drawn);
// A drawn node record from a run node.
LayoutNode layout_node_from_view(const LayoutViewNode& node);
// A node record with only id, step, take and key and no dependencies; none without a text id.
std::optional<LayoutNode> layout_node_minimal(const core::JsonValue& instance, bool drawn);
// The display scopes of a scope list (null when absent); one malformed scope drops them all.
std::vector<LayoutScope> layout_scopes(const core::JsonValue* scopes);
// A pending repeat record; none without a text path.
std::optional<LayoutPending> layout_pending(const core::JsonValue& pending);

// The layout input of a plan shown alone, and of a run with its plan.
LayoutInput plan_layout_input(const core::JsonValue& plan);
LayoutInput run_layout_input(const core::JsonValue& plan, const LayoutRunView& run);

// The layout of a plan alone; its cursor is null.
LayoutReport layout_for_api(const core::JsonValue& plan);
// The layout of a run; `cursor` is the observation cursor of the snapshot the documents come from.
LayoutReport prepare_layout_graph(const core::JsonValue& plan, const LayoutRunView& run, std::string cursor);

}  // namespace zu::viewer

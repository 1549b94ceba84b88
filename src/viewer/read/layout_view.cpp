/*
 * Fills a `LayoutRunView` from a run document, node by node in document order, and then adds the
 * recorded instances, scopes and pending entries.
 */
#include "viewer/read/layout_view.hpp"

namespace zu::viewer {

LayoutRunView run_layout_view(const RunDocument& document) {
  LayoutRunView view;
  view.nodes.reserve(document.nodes.size());
  for (const ViewNode& node : document.nodes) {
    LayoutViewNode n;
    n.id = node.id;
    n.path = node.path;
    if (node.step) n.step = *node.step;
    if (node.take) n.take = *node.take;
    if (node.key && node.key->is_text()) n.key = node.key->as_text();
    n.reads = node.reads;
    if (node.needs) n.needs = *node.needs;
    if (node.judges && node.judges->is_text()) n.judges = node.judges->as_text();
    // Points into the document instead of copying; null means the document has no bindings for
    // this node.
    n.bindings = node.bindings ? &*node.bindings : nullptr;
    n.named_by_event = document.event_node_ids.contains(node.id);
    view.nodes.push_back(n);
  }
  view.recorded_instances = document.recorded_instances ? &*document.recorded_instances : nullptr;
  view.recorded_scopes = document.recorded_scopes ? &*document.recorded_scopes : nullptr;
  // Addresses of the map's own values, listed in the order the map yields them.
  for (const auto& [id, instance] : document.recorded_instances_by_id) view.recorded_instances_by_id.push_back(&instance);
  for (const auto& [path, pending] : document.recorded_pending_by_path) view.recorded_pending_by_path.push_back(&pending);
  return view;
}

}  // namespace zu::viewer

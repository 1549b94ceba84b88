/*
 * Moves newly finished instances of an expanded graph to Done without expanding again. A false
 * return means the shortcut does not apply, for example when a result failed or was already read
 * by the graph. Each check runs before the first state is written, so a refusal leaves the graph
 * as it was.
 */
#include <algorithm>

#include "core/expand/expand.hpp"

namespace zu::core {

bool settle_known_results(ExpandedGraph& graph, std::span<const std::string> added,
                          const KnownResults& results) {
  if (added.empty()) {
    graph.ceiling.reset();
    graph.problems.clear();
    graph.cached.clear();
    return true;
  }
  if (graph.results_read.all) return false;
  // A judged take's state decides its judges' and the next take's: judging is left to expansion.
  const bool judged = std::any_of(graph.instances.begin(), graph.instances.end(), [](const auto& entry) {
    return entry.second.judges || !entry.second.judged_by.empty();
  });
  if (judged) return false;
  // Collected first and written after the loop: if the third id is refused, the first two must
  // still be Planned.
  std::vector<Instance*> settled;
  settled.reserve(added.size());
  for (const std::string& id : added) {
    if (graph.results_read.ids.contains(id)) return false;
    auto result = results.find(id);
    if (result == results.end() || result->second.failed()) return false;
    auto at = graph.instances.find(id);
    if (at == graph.instances.end()) continue;  // nothing asked for it
    Instance& instance = at.value();
    if (instance.state == InstanceState::Done) continue;
    if (instance.state != InstanceState::Planned) return false;
    settled.push_back(&instance);
  }
  for (Instance* instance : settled) instance->state = InstanceState::Done;
  graph.ceiling.reset();
  graph.problems.clear();
  graph.cached.clear();
  return true;
}

}  // namespace zu::core

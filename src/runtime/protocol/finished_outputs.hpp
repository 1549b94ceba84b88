#pragma once
// The outputs and facts of the nodes whose last recorded state is finished, replayed from a run's
// events (oldest first) when the run resumes. A node_finished event enters its node anew, at the end of
// the order; node_started, node_skipped and node_failed drop it; an event that does not fit is skipped.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

template <typename V>
struct FinishedNode {
  core::OrderedMap<V> outputs;
  core::JsonObject facts;
};

// `convert` turns one recorded output value into a V, or gives none, which skips its event.
template <typename V, typename Convert>
core::OrderedMap<FinishedNode<V>> finished_outputs_from_events(const std::vector<core::JsonValue>& events,
                                                               Convert convert) {
  // Each node's latest entry, by the position of the event that made it; erasing from an ordered map
  // one node at a time would make a long run's resume quadratic.
  std::vector<std::pair<std::string, FinishedNode<V>>> entries;
  std::unordered_map<std::string, std::size_t> latest;
  for (const core::JsonValue& event : events) {
    const core::JsonValue* id = event.find("id");
    const core::JsonValue* kind = event.find("event");
    if (!id || !id->is_text() || !kind || !kind->is_text()) continue;
    const std::string& name = kind->as_text();
    if (name == "node_started" || name == "node_skipped" || name == "node_failed") {
      latest.erase(id->as_text());
      continue;
    }
    if (name != "node_finished") continue;
    FinishedNode<V> node;
    if (const core::JsonValue* outputs = event.find("outputs")) {
      if (!outputs->is_object()) continue;
      bool converted = true;
      for (const auto& [port, value] : outputs->as_object()) {
        std::optional<V> v = convert(value);
        if (!v) {
          converted = false;
          break;
        }
        node.outputs.emplace(port, std::move(*v));
      }
      if (!converted) continue;
    }
    if (const core::JsonValue* facts = event.find("facts"); facts && facts->is_object()) node.facts = facts->as_object();
    latest[id->as_text()] = entries.size();
    entries.emplace_back(id->as_text(), std::move(node));
  }
  std::vector<std::size_t> kept;
  kept.reserve(latest.size());
  for (const auto& [id, at] : latest) kept.push_back(at);
  std::sort(kept.begin(), kept.end());
  core::OrderedMap<FinishedNode<V>> out;
  out.reserve(kept.size());
  for (std::size_t at : kept) out.emplace(std::move(entries[at].first), std::move(entries[at].second));
  return out;
}

}  // namespace zu::runtime

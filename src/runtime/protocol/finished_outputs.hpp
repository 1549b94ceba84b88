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

// The same replay one event at a time, so a long log need not be held whole. `convert` turns one
// recorded output value into a V, or gives none, which skips its event.
template <typename V, typename Convert>
class FinishedOutputsFold {
 public:
  explicit FinishedOutputsFold(Convert convert) : convert_(std::move(convert)) {}

  void fold(const core::JsonValue& event) { fold_event(event, nullptr); }
  // The same, the event's facts moved rather than copied.
  void fold(core::JsonValue&& event) { fold_event(event, &event); }

  core::OrderedMap<FinishedNode<V>> take() && {
    core::OrderedMap<FinishedNode<V>> out;
    out.reserve(latest_.size());
    std::move(*this).drain(
        [&](std::string&& id, FinishedNode<V>&& node) { out.emplace(std::move(id), std::move(node)); });
    return out;
  }

  std::size_t size() const { return latest_.size(); }  // the nodes kept

  // Hands each kept node, in the order `take` gives, to `each(id, node)`, both moved out.
  template <typename Each>
  void drain(Each&& each) && {
    std::vector<std::size_t> kept;
    kept.reserve(latest_.size());
    for (const auto& [id, at] : latest_) kept.push_back(at);
    std::unordered_map<std::string, std::size_t>().swap(latest_);
    std::sort(kept.begin(), kept.end());
    for (std::size_t at : kept) each(std::move(entries_[at].first), std::move(entries_[at].second));
    std::vector<std::pair<std::string, FinishedNode<V>>>().swap(entries_);
  }

 private:
  // `owned`, when given, is `event` itself, whose facts may be taken.
  void fold_event(const core::JsonValue& event, core::JsonValue* owned) {
    const core::JsonValue* id = event.find("id");
    const core::JsonValue* kind = event.find("event");
    if (!id || !id->is_text() || !kind || !kind->is_text()) return;
    const std::string& name = kind->as_text();
    if (name == "node_started" || name == "node_skipped" || name == "node_failed") {
      latest_.erase(id->as_text());
      return;
    }
    if (name != "node_finished") return;
    FinishedNode<V> node;
    if (const core::JsonValue* outputs = event.find("outputs")) {
      if (!outputs->is_object()) return;
      for (const auto& [port, value] : outputs->as_object()) {
        std::optional<V> v = convert_(value);
        if (!v) return;
        node.outputs.emplace(port, std::move(*v));
      }
    }
    if (const core::JsonValue* facts = event.find("facts"); facts && facts->is_object()) {
      if (owned)
        node.facts = std::move(owned->as_object().find("facts").value().as_object());
      else
        node.facts = facts->as_object();
    }
    latest_[id->as_text()] = entries_.size();
    entries_.emplace_back(id->as_text(), std::move(node));
  }

  Convert convert_;
  // Each node's latest entry, by the position of the event that made it; erasing from an ordered map
  // one node at a time would make a long run's resume quadratic.
  std::vector<std::pair<std::string, FinishedNode<V>>> entries_;
  std::unordered_map<std::string, std::size_t> latest_;
};

template <typename V, typename Convert>
core::OrderedMap<FinishedNode<V>> finished_outputs_from_events(const std::vector<core::JsonValue>& events,
                                                               Convert convert) {
  FinishedOutputsFold<V, Convert> fold(std::move(convert));
  for (const core::JsonValue& event : events) fold.fold(event);
  return std::move(fold).take();
}

}  // namespace zu::runtime

#pragma once
// The consistency checks of display scopes and interface bindings, for a plan the viewer serves and
// for the scope metadata a run recorded. Every check gives at most one message, the first failure in
// a fixed order; messages are full sentences.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "viewer/document/run_document.hpp"

namespace zu::viewer {

using TextSet = std::set<std::string, std::less<>>;
using ScopeMap = std::map<std::string, const core::JsonValue*, std::less<>>;

std::optional<std::string_view> validate_scope_metadata(const core::JsonValue& scopes,
                                                        const core::JsonValue& node_bindings,
                                                        const TextSet& node_ids, const TextSet* pending_paths);

// A plan document that passed its carried schema: none when its scopes and bindings are consistent.
std::optional<std::string_view> validate_interface_bindings(const core::JsonValue& plan);

// The scopes a run shows, or none; on a failed check the nodes lose their interface bindings and a
// warning is added.
std::optional<core::JsonValue> validate_run_scopes(const std::optional<core::JsonValue>& recorded_scopes,
                                                   const std::optional<core::JsonValue>& recorded_bindings,
                                                   const core::JsonValue& plan, std::vector<ViewNode>& nodes,
                                                   std::vector<std::string>& warnings);
// Keeps, in each scope's `nodes`, only the texts that name one of the nodes.
void retain_scope_nodes(core::JsonValue& scopes, const std::vector<ViewNode>& nodes);

struct ExpansionLists {
  std::optional<core::JsonList> instances;
  std::optional<core::JsonValue> pending;
};
// A scope update's lists to use; none of either, with a warning, when their shape is wrong.
ExpansionLists read_expansion_lists(const core::JsonValue& event, std::vector<std::string>& warnings);

inline constexpr std::string_view kExpansionShapeWarning =
    "Recorded expansion metadata has an unsupported shape; the run is drawn from its plan and start events.";

}  // namespace zu::viewer

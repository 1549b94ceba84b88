/*
 * Checks that scopes, interface bindings and node ids agree with one another, for a plan and for a
 * recorded run. Both ways in gather the known node ids and the bindings by node, then share
 * validate_scope_metadata, which stops at the first fault and returns a fixed sentence, or nothing
 * when all holds. A plan's fault goes back to the caller; a run's becomes a warning, and the run
 * loses its scopes and bindings together. Separate helpers trim scope members to the nodes shown
 * and read the lists of an expansion event.
 */
#include "viewer/scopes/scope_checks.hpp"

#include <map>

#include "viewer/scopes/scope_schemas.hpp"

namespace zu::viewer {

namespace {

using core::JsonObject;
using core::JsonValue;

// A missing value and one that is not text both give the empty view, so callers need no test of
// their own. The view points into the value, which must outlive it.
std::string_view text_of(const JsonValue* value) {
  return value && value->is_text() ? std::string_view(value->as_text()) : std::string_view();
}
std::string_view text_member(const JsonValue& object, std::string_view name) { return text_of(object.find(name)); }

const core::JsonList& list_member(const JsonValue& object, std::string_view name) {
  // One shared empty list stands in for a missing or mistyped member, so a caller's loop runs zero
  // times and the returned reference stays valid.
  static const core::JsonList empty;
  const JsonValue* v = object.find(name);
  return v && v->is_list() ? v->as_list() : empty;
}

bool non_portable(std::string_view source) {
  // A leading slash, any backslash, or a colon as the second character: /a/b, a\b and C:x are
  // refused, a/b passes.
  return source.starts_with('/') || source.find('\\') != std::string_view::npos ||
         (source.size() >= 2 && source[1] == ':');
}

// `side` is "inputs" or "outputs".
bool scope_declares_port(const JsonValue& scope, std::string_view side, std::string_view port) {
  const JsonValue* ports = scope.find("ports");
  const JsonValue* members = ports ? ports->find(side) : nullptr;
  if (!members) return false;
  // Inputs are an object keyed by port name, outputs a list of names, hence the two lookups.
  if (side == "inputs") return members->is_object() && members->find(port) != nullptr;
  if (!members->is_list()) return false;
  for (const JsonValue& item : members->as_list())
    if (item.is_text() && item.as_text() == port) return true;
  return false;
}

std::optional<std::string_view> check_interface_binding(const JsonValue& binding, const ScopeMap& scopes,
                                                        const TextSet& node_ids) {
  std::string_view source = text_member(binding, "source");
  std::string_view kind = text_member(binding, "source_kind");
  if (kind == "scope_output" || kind == "scope_input") {
    auto it = scopes.find(source);
    if (it == scopes.end()) return "Interface metadata names an unknown scope.";
    if (!scope_declares_port(*it->second, kind == "scope_input" ? "inputs" : "outputs",
                             text_member(binding, "source_port")))
      return "Interface metadata names an undeclared source port.";
    return std::nullopt;
  }
  // Any other kind, a missing one included, is taken to name a node.
  if (!node_ids.contains(source)) return "Interface metadata names an unknown node.";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> validate_scope_metadata(const JsonValue& scopes, const JsonValue& node_bindings,
                                                        const TextSet& node_ids, const TextSet* pending_paths) {
  // Must stay first: the as_list and as_object calls below rely on the shape having been checked.
  if (!scope_metadata_fits(scopes, node_bindings)) return "Scope metadata has an unsupported shape.";
  const core::JsonList& list = scopes.as_list();
  ScopeMap map;
  // All scopes are entered before any is checked, since a parent or a binding may name one later
  // in the list. A repeated id overwrites its earlier entry, so ids a, b, a leave 2 entries for 3
  // scopes and the size test catches it.
  for (const JsonValue& scope : list) map.insert_or_assign(std::string(text_member(scope, "id")), &scope);
  if (map.size() < list.size()) return "Scope metadata repeats a scope id.";

  // Lives across all scopes, so a node can be a member of one scope only; visited below starts
  // afresh for each scope.
  TextSet members_seen;
  for (const JsonValue& scope : list) {
    TextSet visited;
    const JsonValue* current = &scope;
    for (;;) {
      // With a under b and b under a, the walk from a enters a, then b, and fails on meeting a
      // again. This test is also what ends the loop on a cycle.
      if (!visited.emplace(text_member(*current, "id")).second) return "Scope metadata contains a parent cycle.";
      const JsonValue* parent = current->find("parent");
      if (!parent || !parent->is_text()) break;
      auto it = map.find(parent->as_text());
      if (it == map.end()) return "Scope metadata has an unknown parent.";
      current = it->second;
    }
    const JsonValue* source = scope.find("source");
    if (source && source->is_text() && non_portable(source->as_text()))
      return "Scope metadata has a non-portable source.";
    for (const JsonValue& member : list_member(scope, "nodes")) {
      std::string_view id = text_of(&member);
      if (!node_ids.contains(id) || !members_seen.emplace(id).second)
        return "Scope metadata has an unknown or repeated node member.";
    }
    // Null when the caller has no paths to hold the entries against, as for a run.
    if (pending_paths)
      for (const JsonValue& entry : list_member(scope, "pending"))
        if (!pending_paths->contains(text_of(&entry))) return "Scope metadata has an unknown pending repeat.";
    for (const JsonValue& binding : list_member(scope, "input_bindings")) {
      if (!scope_declares_port(scope, "inputs", text_member(binding, "target_port")))
        return "Scope metadata binds an undeclared boundary port.";
      if (auto message = check_interface_binding(binding, map, node_ids)) return message;
    }
    for (const JsonValue& binding : list_member(scope, "output_bindings")) {
      if (!scope_declares_port(scope, "outputs", text_member(binding, "target_port")))
        return "Scope metadata binds an undeclared boundary port.";
      if (auto message = check_interface_binding(binding, map, node_ids)) return message;
    }
    std::string_view kind = text_member(scope, "kind");
    if (kind == "group") {
      const JsonValue* ports = scope.find("ports");
      const JsonValue* inputs = ports ? ports->find("inputs") : nullptr;
      const JsonValue* outputs = ports ? ports->find("outputs") : nullptr;
      // A null source and empty ports do not count as declared, so a group may carry them.
      bool declares = (source && !source->is_null()) || (inputs && inputs->is_object() && !inputs->as_object().empty()) ||
                      (outputs && outputs->is_list() && !outputs->as_list().empty());
      if (declares) return "Inline group metadata declares a workflow interface.";
    } else if (kind == "workflow") {
      if (!source || !source->is_text()) return "Imported workflow metadata has no source.";
    }
  }
  for (const auto& [node, bindings] : node_bindings.as_object()) {
    if (!node_ids.contains(node)) return "Interface metadata belongs to an unknown node.";
    for (const JsonValue& binding : bindings.as_list())
      if (auto message = check_interface_binding(binding, map, node_ids)) return message;
  }
  return std::nullopt;
}

std::optional<std::string_view> validate_interface_bindings(const JsonValue& plan) {
  const JsonValue* scopes = plan.find("scopes");
  // Without scopes a plan passes, and its interface_bindings are not looked at.
  if (!scopes) return std::nullopt;
  TextSet node_ids;
  std::map<std::string_view, const JsonValue*> by_id;
  for (const JsonValue& instance : list_member(plan, "instances")) {
    std::string_view id = text_member(instance, "id");
    node_ids.emplace(id);
    if (const JsonValue* bindings = instance.find("interface_bindings")) by_id.insert_or_assign(id, bindings);
  }
  JsonObject node_bindings;
  for (const auto& [id, bindings] : by_id) node_bindings.emplace(std::string(id), *bindings);
  TextSet pending_paths;
  for (const JsonValue& pending : list_member(plan, "pending")) pending_paths.emplace(text_member(pending, "path"));
  return validate_scope_metadata(*scopes, node_bindings, node_ids, &pending_paths);
}

std::optional<JsonValue> validate_run_scopes(const std::optional<JsonValue>& recorded_scopes,
                                             const std::optional<JsonValue>& recorded_bindings, const JsonValue& plan,
                                             std::vector<ViewNode>& nodes, std::vector<std::string>& warnings) {
  auto drop_bindings = [&] {
    for (ViewNode& node : nodes) node.interface_bindings.reset();
  };
  if (!recorded_scopes) {
    drop_bindings();
    return std::nullopt;
  }
  TextSet node_ids;
  // The nodes shown, the plan's instances and the names in the recorded bindings all count as
  // known, so a scope may list a node that is not shown.
  for (const ViewNode& node : nodes) node_ids.emplace(node.id);
  if (const JsonValue* instances = plan.find("instances"); instances && instances->is_list())
    for (const JsonValue& instance : instances->as_list())
      if (const JsonValue* id = instance.find("id"); id && id->is_text()) node_ids.emplace(id->as_text());
  if (recorded_bindings && recorded_bindings->is_object())
    for (const auto& [name, value] : recorded_bindings->as_object()) node_ids.emplace(name);

  JsonValue node_bindings;
  // Recorded bindings take precedence; those on the nodes are gathered only when none were
  // recorded.
  if (recorded_bindings) {
    node_bindings = *recorded_bindings;
  } else {
    std::map<std::string_view, const JsonValue*> by_id;
    for (const ViewNode& node : nodes)
      if (node.interface_bindings) by_id.insert_or_assign(node.id, &*node.interface_bindings);
    JsonObject object;
    for (const auto& [id, bindings] : by_id) object.emplace(std::string(id), *bindings);
    node_bindings = std::move(object);
  }
  if (auto message = validate_scope_metadata(*recorded_scopes, node_bindings, node_ids, nullptr)) {
    warnings.push_back(std::string(*message) + " The run is shown without scope metadata.");
    drop_bindings();
    return std::nullopt;
  }
  return *recorded_scopes;
}

// A member that validate_run_scopes accepted may be known only from the plan; it is dropped here
// when no shown node has its id. The rest keep their order, and a scope left without members stays
// in the list.
void retain_scope_nodes(JsonValue& scopes, const std::vector<ViewNode>& nodes) {
  if (!scopes.is_list()) return;
  TextSet ids;
  for (const ViewNode& node : nodes) ids.emplace(node.id);
  for (JsonValue& scope : scopes.as_list()) {
    if (!scope.is_object()) continue;
    auto it = scope.as_object().find("nodes");
    if (it == scope.as_object().end() || !it->second.is_list()) continue;
    core::JsonList kept;
    for (JsonValue& member : it.value().as_list())
      if (member.is_text() && ids.contains(member.as_text())) kept.push_back(std::move(member));
    it.value() = std::move(kept);
  }
}

ExpansionLists read_expansion_lists(const JsonValue& event, std::vector<std::string>& warnings) {
  ExpansionLists out;
  // An event that does not fit gives one warning and leaves both lists as they were created, so
  // neither is taken over alone.
  if (!expansion_lists_fit(event)) {
    warnings.emplace_back(kExpansionShapeWarning);
    return out;
  }
  if (const JsonValue* instances = event.find("instances"); instances && instances->is_list())
    out.instances = instances->as_list();
  if (const JsonValue* pending = event.find("pending")) out.pending = *pending;
  return out;
}

}  // namespace zu::viewer

// The reference rules of an assembled export manifest: every id a member names exists, nothing is
// claimed twice, and the layout places everything it must.

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "viewer/export/export_contents.hpp"

namespace zu::viewer {

namespace {

using core::JsonList;
using core::JsonValue;

using Keys = std::set<std::string_view>;

// The view points into the JSON value, so it lives only as long as the manifest does. A missing
// member and one that is not text both come back empty.
std::string_view text_or_empty(const JsonValue* v) {
  return v && v->is_text() ? std::string_view(v->as_text()) : std::string_view();
}

// The shared static list lets a reference be returned when there is nothing to refer to. A missing
// member thus counts as an empty list, and loops over it simply do nothing.
const JsonList& list_of(const JsonValue* v) {
  static const JsonList empty;
  return v && v->is_list() ? v->as_list() : empty;
}

// The keys of an array's items; false when two items share one.
bool keys_of(const JsonList& items, std::string_view member, Keys& out) {
  // An item without the member is entered under the empty key, so one such item passes and a
  // second is refused as a duplicate.
  for (const JsonValue& item : items)
    if (!out.insert(text_or_empty(item.find(member))).second) return false;
  return true;
}

// A member name of an object, or a text item of an array.
bool names(const JsonValue* container, std::string_view name) {
  if (!container) return false;
  if (container->is_object()) return container->find(name) != nullptr;
  if (container->is_list())
    for (const JsonValue& item : container->as_list())
      if (item.is_text() && item.as_text() == name) return true;
  return false;
}

// The side is any member name under "ports": callers ask for "inputs", "outputs" and "params".
// Null means that the owner, its ports or that side is absent, which names() then answers with
// false.
const JsonValue* port_side(const JsonValue* owner, std::string_view side) {
  const JsonValue* ports = owner ? owner->find("ports") : nullptr;
  return ports ? ports->find(side) : nullptr;
}

// All keys are views into the manifest and the maps hold pointers to its items, so the manifest
// must stay unmoved and unchanged while an index is in use.
struct Index {
  Keys nodes, scopes, pending, artifacts;
  std::map<std::string_view, const JsonValue*> node_by_id, scope_by_id;
};

// Judges only the source end of a binding; the callers check the target port, because which side
// it belongs to depends on the owner.
bool binding_ok(const JsonValue& binding, const Index& index) {
  std::string_view source = text_or_empty(binding.find("source"));
  std::string_view port = text_or_empty(binding.find("source_port"));
  std::string_view kind = text_or_empty(binding.find("source_kind"));
  if (!binding.find("source_kind") || !binding.find("source_kind")->is_text()) return false;
  if (kind == "fact") return index.nodes.contains(source);
  if (kind == "output") {
    if (!index.nodes.contains(source)) return false;
    auto it = index.node_by_id.find(source);
    const JsonValue* node = it == index.node_by_id.end() ? nullptr : it->second;
    // A node without "ports" declares nothing to compare with, so its existence is enough. With
    // ports, the named one must be among its outputs: source "n1" and port "x" need "x" under n1's
    // ports.outputs.
    return !node || !node->find("ports") || names(port_side(node, "outputs"), port);
  }
  if (kind == "scope_input" || kind == "scope_output") {
    auto it = index.scope_by_id.find(source);
    if (it == index.scope_by_id.end()) return false;
    // Scopes get no such leniency: a scope that declares no ports cannot be the source of a
    // binding.
    return names(port_side(it->second, kind == "scope_input" ? "inputs" : "outputs"), port);
  }
  return false;
}

bool texts_in(const JsonValue* list, const Keys& keys) {
  for (const JsonValue& item : list_of(list))
    if (!item.is_text() || !keys.contains(item.as_text())) return false;
  return true;
}

// Walks a value in search of file references. The shapes are tried in the order file, list,
// collection, and the first that fits decides; a value of none of these shapes refers to no file
// and passes.
bool files_ok(const JsonValue& value, const Keys& artifacts) {
  if (const JsonValue* file = value.find("file"); file && file->is_object()) {
    const JsonValue* digest = file->find("digest");
    const JsonValue* kind = file->find("kind");
    const JsonValue* name = file->find("name");
    const JsonValue* size = file->find("size");
    // The digest must be among the manifest's artifacts, which also list the omitted ones. A
    // reference to a file that was not copied is therefore still valid.
    return digest && digest->is_text() && artifacts.contains(digest->as_text()) && kind && kind->is_text() && name &&
           name->is_text() && size && size->is_u64();
  }
  if (const JsonValue* list = value.find("list"); list && list->is_list()) {
    for (const JsonValue& item : list->as_list())
      if (!files_ok(item, artifacts)) return false;
    return true;
  }
  if (const JsonValue* collection = value.find("collection"); collection && collection->is_list()) {
    // A collection item is an array whose second element holds the value, so only index 1 is
    // searched. The size test keeps that index in range.
    for (const JsonValue& item : collection->as_list())
      if (item.is_list() && item.as_list().size() >= 2 && !files_ok(item.as_list()[1], artifacts)) return false;
    return true;
  }
  return true;
}

bool object_files_ok(const JsonValue* object, const Keys& artifacts) {
  if (!object || !object->is_object()) return true;
  for (const auto& [name, value] : object->as_object())
    if (!files_ok(value, artifacts)) return false;
  return true;
}

// The key under which the layout's cells hold an item: its step when that is text, else its path.
std::string_view address_of(const JsonValue& item) {
  if (const JsonValue* step = item.find("step"); step && step->is_text()) return step->as_text();
  if (const JsonValue* path = item.find("path"); path && path->is_text()) return path->as_text();
  return {};
}

// Excuses a node from the layout order. "cache" and "duration_ms" may be null or missing, but
// "started_at" must be absent altogether, and "outputs" must be present as an empty object.
bool never_ran(const JsonValue& node) {
  auto null_or_missing = [&](std::string_view name) {
    const JsonValue* v = node.find(name);
    return !v || v->is_null();
  };
  const JsonValue* outputs = node.find("outputs");
  return text_or_empty(node.find("state")) == "skipped" && null_or_missing("cache") && null_or_missing("duration_ms") &&
         !node.find("started_at") && outputs && outputs->is_object() && outputs->as_object().empty();
}

// Items sorted by their id, the text of the member `id`.
std::vector<const JsonValue*> by_id(const JsonList& items) {
  // Holds pointers to the list's own items, so the list must outlive the result.
  std::vector<const JsonValue*> out;
  for (const JsonValue& item : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [](const JsonValue* a, const JsonValue* b) {
    return text_or_empty(a->find("id")) < text_or_empty(b->find("id"));
  });
  return out;
}

}  // namespace

bool check_export_references(const JsonValue& manifest) {
  const JsonValue* view = manifest.find("view");
  if (!view) return false;
  const JsonList& nodes = list_of(view->find("nodes"));
  const JsonList& scopes = list_of(view->find("scopes"));
  const JsonList& pending = list_of(view->find("pending"));
  Index index;
  // Duplicates are refused before the maps are filled, since emplace would silently keep the first
  // of two items with one id.
  if (!keys_of(nodes, "id", index.nodes) || !keys_of(scopes, "id", index.scopes) ||
      !keys_of(pending, "path", index.pending) ||
      !keys_of(list_of(manifest.find("artifacts")), "digest", index.artifacts))
    return false;
  for (const JsonValue& n : nodes) index.node_by_id.emplace(text_or_empty(n.find("id")), &n);
  for (const JsonValue& s : scopes) index.scope_by_id.emplace(text_or_empty(s.find("id")), &s);

  for (const JsonValue& repeat : pending)
    if (!texts_in(repeat.find("waiting_on"), index.nodes)) return false;

  // Declared outside the loop so that claims add up over all scopes: a node or pending item listed
  // by two scopes, or twice by one, is refused.
  Keys claimed_nodes, claimed_pending;
  for (const JsonValue* scope : by_id(scopes)) {
    // The chain starts with the scope's own id so that a cycle is noticed on return to it. With
    // a's parent b and b's parent a, the chain takes a, then b, and the second a fails to insert.
    Keys chain{text_or_empty(scope->find("id"))};
    // A parent that is missing or not text ends the walk. It cannot run forever, as each step must
    // add a new id from a finite set.
    for (const JsonValue* parent = scope->find("parent"); parent && parent->is_text();) {
      if (!index.scopes.contains(parent->as_text()) || !chain.insert(parent->as_text()).second) return false;
      // The lookup with at() cannot throw here, because the id was just found in the set built
      // from the same scopes.
      parent = index.scope_by_id.at(parent->as_text())->find("parent");
    }
    for (const JsonValue& member : list_of(scope->find("nodes")))
      if (!member.is_text() || !index.nodes.contains(member.as_text()) || !claimed_nodes.insert(member.as_text()).second)
        return false;
    for (const JsonValue& member : list_of(scope->find("pending")))
      if (!member.is_text() || !index.pending.contains(member.as_text()) ||
          !claimed_pending.insert(member.as_text()).second)
        return false;
    for (const JsonValue& binding : list_of(scope->find("input_bindings")))
      if (!binding_ok(binding, index) || !names(port_side(scope, "inputs"), text_or_empty(binding.find("target_port"))))
        return false;
    for (const JsonValue& binding : list_of(scope->find("output_bindings")))
      if (!binding_ok(binding, index) || !names(port_side(scope, "outputs"), text_or_empty(binding.find("target_port"))))
        return false;
  }

  for (const JsonValue* node : by_id(nodes)) {
    if (!texts_in(node->find("reads"), index.nodes) || !texts_in(node->find("needs"), index.nodes)) return false;
    if (const JsonValue* judges = node->find("judges"); judges && judges->is_text() && !index.nodes.contains(judges->as_text()))
      return false;
    // Both kinds of binding follow one rule: the source must exist, and where the node has ports,
    // the target must be one of its inputs or params.
    for (std::string_view member : {"bindings", "interface_bindings"})
      for (const JsonValue& binding : list_of(node->find(member))) {
        if (!binding_ok(binding, index)) return false;
        if (node->find("ports")) {
          std::string_view target = text_or_empty(binding.find("target_port"));
          if (!names(port_side(node, "inputs"), target) && !names(port_side(node, "params"), target)) return false;
        }
      }
  }

  if (!object_files_ok(view->find("inputs"), index.artifacts) || !object_files_ok(view->find("outputs"), index.artifacts))
    return false;
  for (const JsonValue& node : nodes)
    if (!object_files_ok(node.find("with"), index.artifacts) || !object_files_ok(node.find("outputs"), index.artifacts))
      return false;

  const JsonValue* layout = manifest.find("layout");
  const JsonValue* cells = layout ? layout->find("cells") : nullptr;
  // Without a cells object nothing counts as placed, so a manifest lacking a layout passes only
  // when it has no nodes, scopes or pending items.
  auto placed = [&](const JsonValue& item) { return cells && cells->is_object() && cells->find(address_of(item)); };
  for (const JsonList* list : {&nodes, &scopes, &pending})
    for (const JsonValue& item : *list)
      if (!placed(item)) return false;
  Keys order;
  // The order may name nodes and scopes, each at most once; a pending item's path is not looked up
  // here.
  for (const JsonValue& item : list_of(layout ? layout->find("order") : nullptr)) {
    if (!item.is_text() || !order.insert(item.as_text()).second) return false;
    if (!index.nodes.contains(item.as_text()) && !index.scopes.contains(item.as_text())) return false;
  }
  for (const JsonValue& scope : scopes)
    if (!order.contains(text_or_empty(scope.find("id")))) return false;
  // This comes after the order is complete, since absence can only be judged then. A scope has no
  // exemption, while a node may be absent if it never ran.
  for (const JsonValue& node : nodes)
    if (!order.contains(text_or_empty(node.find("id"))) && !never_ran(node)) return false;
  return true;
}

}  // namespace zu::viewer

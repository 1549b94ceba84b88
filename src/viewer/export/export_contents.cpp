/*
 * Builds the reduced copy of a run document that is exported, working from its JSON tree.
 * export_view_model makes a new object from listed members and hands nodes, scopes, values and
 * schemas to helpers that do the same one level down, so a member that no list names is dropped
 * there. A listed member is copied with all that lies beneath it unless a helper reduces it.
 * Disclosure steers the rest: `values` decides whether plain values, whole schemas and the
 * workflow description are kept, `diagnostics` whether errors and warnings are.
 */
#include "viewer/export/export_contents.hpp"

#include <array>

namespace zu::viewer {

namespace {
// Declared ahead because pick_binding_members calls it before its definition further down; the
// type is spelled out since the using lines come after.
core::JsonValue pick_members_each(const core::JsonValue& source, std::initializer_list<std::string_view> names);


using core::JsonList;
using core::JsonObject;
using core::JsonValue;

JsonValue pick_binding_members(const JsonValue& bindings) {
  return pick_members_each(bindings, {"source", "source_port", "target_port", "source_kind"});
}

// A missing or non-object source gives an empty object, so callers can pass the result of find()
// unchecked. The names are kept even when the values are withheld.
JsonValue exported_object(const JsonValue* source, bool values) {
  JsonObject out;
  if (source && source->is_object())
    for (const auto& [name, value] : source->as_object()) out.emplace(name, export_value(value, values));
  return out;
}

// Refuses what cannot serve as a plain file name: nothing, the two dot folders, and text with
// control characters.
bool usable_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Plain char may be signed: the byte C2 would then be -62, fall below 0x20 and get every name
    // containing it refused.
    auto c = static_cast<unsigned char>(segment[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are written as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < segment.size()) {
      auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

// Cuts at the last slash of either kind, whatever the platform: `a\b/c.txt` gives `c.txt`, while
// `out/` and `out/..` leave an unusable segment and give the fallback. The fallback is returned
// unchecked.
std::string export_file_name(std::string_view name, std::string_view fallback) {
  std::size_t cut = name.find_last_of("/\\");
  std::string_view segment = cut == std::string_view::npos ? name : name.substr(cut + 1);
  return std::string(usable_segment(segment) ? segment : fallback);
}

namespace {
// The listed members the source object has, in the list's order; an empty object for a non-object.
JsonValue pick_members(const JsonValue& source, std::initializer_list<std::string_view> names) {
  JsonObject out;
  for (std::string_view name : names)
    if (const JsonValue* v = source.find(name)) out.emplace(std::string(name), *v);
  return out;
}

// The same for every item of an array; an empty array for a non-array.
JsonValue pick_members_each(const JsonValue& source, std::initializer_list<std::string_view> names) {
  JsonList out;
  if (source.is_list())
    for (const JsonValue& item : source.as_list()) out.push_back(pick_members(item, names));
  return out;
}
}  // namespace

// The first wrapper that fits decides: file, then list, then collection; other members beside it
// are dropped. Files are cut to the listed members even when values are disclosed, and still
// appear when they are not: without values, a list of the number 1 and a file becomes a list of
// `{"withheld":true}` and that file.
JsonValue export_value(const JsonValue& value, bool values) {
  if (const JsonValue* file = value.find("file"); file && file->is_object()) {
    JsonValue picked = pick_members(*file, {"digest", "kind", "name", "size", "key"});
    const JsonValue* name = file->find("name");
    const JsonValue* digest = file->find("digest");
    // Sets the name even when the source has none: a missing, non-text or unusable name is
    // replaced by the digest, and without a digest text by `artifact`.
    picked.as_object()["name"] = export_file_name(name && name->is_text() ? std::string_view(name->as_text()) : "",
                                                  digest && digest->is_text() ? std::string_view(digest->as_text())
                                                                              : "artifact");
    JsonObject out;
    out.emplace("file", std::move(picked));
    return out;
  }
  if (const JsonValue* list = value.find("list"); list && list->is_list()) {
    JsonList items;
    for (const JsonValue& item : list->as_list()) items.push_back(export_value(item, values));
    JsonObject out;
    out.emplace("list", std::move(items));
    return out;
  }
  if (const JsonValue* collection = value.find("collection"); collection && collection->is_list()) {
    JsonList pairs;
    for (const JsonValue& item : collection->as_list()) {
      // An item that is not a pair is skipped, which also keeps the two index accesses below in
      // range; the result can be shorter than the source.
      if (!item.is_list() || item.as_list().size() != 2) continue;
      pairs.push_back(JsonList{item.as_list()[0], export_value(item.as_list()[1], values)});
    }
    JsonObject out;
    out.emplace("collection", std::move(pairs));
    return out;
  }
  if (values) return value;
  JsonObject withheld;
  withheld.emplace("withheld", true);
  return withheld;
}

// Without values only structural limits survive; `enum`, `const`, `default`, `pattern` and
// `description` are on no list and vanish. So `{"type":"string","enum":["a"],"maxLength":5}`
// becomes `{"type":"string","maxLength":5}`.
JsonValue export_schema_subset(const JsonValue& schema, bool values) {
  if (values) return schema;
  JsonObject out;
  if (!schema.is_object()) return out;
  static constexpr std::array<std::string_view, 14> kKept = {
      "type",      "required",  "minimum",  "maximum",  "exclusiveMinimum", "exclusiveMaximum", "multipleOf",
      "minLength", "maxLength", "minItems", "maxItems", "uniqueItems",      "minProperties",    "maxProperties"};
  for (std::string_view name : kKept)
    if (const JsonValue* v = schema.find(name)) out.emplace(std::string(name), *v);
  static constexpr std::array<std::string_view, 11> kFormats = {"uri",   "date",     "time",     "ipv4",
                                                                "ipv6",  "uuid",     "email",    "duration",
                                                                "hostname", "date-time", "uri-reference"};
  // The format is kept only when it is one of the names above, because it could otherwise hold
  // arbitrary text.
  if (const JsonValue* format = schema.find("format"); format && format->is_text())
    for (std::string_view known : kFormats)
      if (format->as_text() == known) out.emplace("format", *format);
  // Property names stay and their schemas are reduced in turn. The recursion can pass a literal
  // false, since disclosed values have already returned above.
  if (const JsonValue* properties = schema.find("properties")) {
    JsonObject props;
    if (properties->is_object())
      for (const auto& [name, sub] : properties->as_object()) props.emplace(name, export_schema_subset(sub, false));
    out.emplace("properties", std::move(props));
  }
  // A boolean is a complete schema here and is copied as it is: the recursion would turn
  // `"additionalProperties": false` into `{}`, which permits everything.
  for (std::string_view name : {"items", "additionalProperties", "not"})
    if (const JsonValue* sub = schema.find(name))
      out.emplace(std::string(name), sub->is_bool() ? *sub : export_schema_subset(*sub, false));
  for (std::string_view name : {"allOf", "anyOf", "oneOf"}) {
    const JsonValue* list = schema.find(name);
    if (!list || !list->is_list()) continue;
    JsonList items;
    for (const JsonValue& sub : list->as_list()) items.push_back(export_schema_subset(sub, false));
    out.emplace(std::string(name), std::move(items));
  }
  return out;
}

namespace {
// The waiting members a run document's node may carry are on no list here, so they are not
// exported.
JsonValue export_node(const JsonValue& node, const Disclosure& disclosure) {
  JsonObject out;
  for (std::string_view name : {"id", "path", "step", "take", "key", "title", "uses", "state", "reads", "needs",
                                "judges", "cache", "duration_ms", "started_at", "interrupted"})
    if (const JsonValue* v = node.find(name)) out.emplace(std::string(name), *v);
  out.emplace("with", exported_object(node.find("with"), disclosure.values));
  out.emplace("outputs", exported_object(node.find("outputs"), disclosure.values));
  const JsonValue* error = node.find("error");
  // The member is always written; null stands both for no error and for an undisclosed one.
  out.emplace("error", disclosure.diagnostics && error ? *error : JsonValue());
  // Only `params` is treated as schemas by name; the node's port inputs and outputs are copied
  // whole. pick_members always returns an object, so as_object() below holds even for odd `ports`.
  if (const JsonValue* ports = node.find("ports")) {
    JsonValue exported = pick_members(*ports, {"inputs", "outputs"});
    JsonObject params;
    if (const JsonValue* p = ports->find("params"); p && p->is_object())
      for (const auto& [name, schema] : p->as_object()) params.emplace(name, export_schema_subset(schema, disclosure.values));
    exported.as_object().emplace("params", std::move(params));
    out.emplace("ports", std::move(exported));
  }
  if (const JsonValue* b = node.find("bindings")) out.emplace("bindings", pick_binding_members(*b));
  if (const JsonValue* b = node.find("interface_bindings"))
    out.emplace("interface_bindings", pick_binding_members(*b));
  return out;
}

JsonValue export_scope(const JsonValue& scope, bool values) {
  JsonObject out;
  for (std::string_view name : {"id", "parent", "kind", "path", "step", "take", "title", "nodes", "pending"})
    if (const JsonValue* v = scope.find(name)) out.emplace(std::string(name), *v);
  // Always null, whatever the scope carried as its source.
  out.emplace("source", JsonValue());
  const JsonValue* ports = scope.find("ports");
  JsonObject inputs;
  // Unlike in a node, a scope's port inputs are themselves schemas by name and are reduced as
  // such. A scope without ports still gets empty inputs and null outputs.
  if (const JsonValue* in = ports ? ports->find("inputs") : nullptr; in && in->is_object())
    for (const auto& [name, schema] : in->as_object()) inputs.emplace(name, export_schema_subset(schema, values));
  JsonObject exported_ports;
  exported_ports.emplace("inputs", std::move(inputs));
  const JsonValue* outputs = ports ? ports->find("outputs") : nullptr;
  exported_ports.emplace("outputs", outputs ? *outputs : JsonValue());
  out.emplace("ports", std::move(exported_ports));
  // A scope always gets both binding members, as empty arrays when it has none, whereas a node
  // without bindings gets no member.
  for (std::string_view name : {"input_bindings", "output_bindings"}) {
    const JsonValue* b = scope.find(name);
    out.emplace(std::string(name), b ? pick_binding_members(*b) : JsonValue(JsonList{}));
  }
  return out;
}
}  // namespace

// Expects the member names that serialize_run_document produces. `elapsed_ms` and `recorded_at`
// are not taken over.
JsonValue export_view_model(const JsonValue& document, const Disclosure& disclosure) {
  JsonObject out;
  for (std::string_view name : {"kind", "run_name", "state", "stand_in", "charged_usd", "artifacts"})
    if (const JsonValue* v = document.find(name)) out.emplace(std::string(name), *v);
  const JsonValue* workflow = document.find("workflow");
  // The description counts as a value, so it goes out only with values disclosed; id and title
  // always do when present.
  out.emplace("workflow", workflow ? (disclosure.values ? pick_members(*workflow, {"id", "title", "description"})
                                                        : pick_members(*workflow, {"id", "title"}))
                                   : JsonValue(JsonObject{}));
  const JsonValue* estimate = document.find("estimate");
  out.emplace("estimate", estimate && estimate->is_object()
                              ? pick_members(*estimate, {"low_usd", "high_usd", "ceiling_usd"})
                              : JsonValue());
  out.emplace("inputs", exported_object(document.find("inputs"), disclosure.values));
  out.emplace("outputs", exported_object(document.find("outputs"), disclosure.values));
  const JsonValue* warnings = document.find("warnings");
  // Undisclosed warnings become an empty array, which looks the same as a run without any.
  out.emplace("warnings", disclosure.diagnostics && warnings ? *warnings : JsonValue(JsonList{}));
  JsonList nodes;
  if (const JsonValue* n = document.find("nodes"); n && n->is_list())
    for (const JsonValue& node : n->as_list()) nodes.push_back(export_node(node, disclosure));
  out.emplace("nodes", std::move(nodes));
  // Absent scopes stay absent, while scopes that are not a list become an empty array; `pending`
  // below behaves the same way.
  if (const JsonValue* s = document.find("scopes")) {
    JsonList scopes;
    if (s->is_list())
      for (const JsonValue& scope : s->as_list()) scopes.push_back(export_scope(scope, disclosure.values));
    out.emplace("scopes", std::move(scopes));
  }
  if (const JsonValue* p = document.find("pending"))
    out.emplace("pending", pick_members_each(*p, {"path", "step", "max", "phase", "high_usd", "waiting_on"}));
  return out;
}

}  // namespace zu::viewer

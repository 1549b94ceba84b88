/*
 * Composes small JSON schemas out of the definitions carried in two larger embedded ones, and
 * answers whether a value fits them. Each text builder parses a carried schema, copies its
 * definitions and adds a thin outer schema over them. The cells hand that text to the compiler
 * when a check first asks for it, and the three public functions go through `fits`, so a schema
 * that fails to compile and a value that breaks the schema give the same answer, false.
 */
#include "viewer/scopes/scope_schemas.hpp"

#include <string>
#include <string_view>

#include "core/documents/schema_cell.hpp"
#include "viewer/document/run_document.hpp"

namespace zu::viewer {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

JsonValue parsed(std::string_view text) {
  auto value = core::parse_json(text);
  return value ? std::move(*value) : JsonValue();
}

JsonValue member_or_null(const JsonValue* value) { return value ? *value : JsonValue(); }

JsonValue ref(std::string_view target) {
  JsonObject o;
  o.emplace("$ref", target);
  return o;
}

// The definitions are copied whole, not just the one wanted, so that a definition which refers to
// another still resolves. They must sit at the root of the new schema because the references start
// with `#/$defs/`.
JsonValue carried_defs() {
  JsonValue carried = parsed(viewer_run_schema_text());
  return member_or_null(carried.find("$defs"));
}

std::string scopes_text() {
  JsonObject schema;
  schema.emplace("$defs", carried_defs());
  schema.emplace("type", "array");
  schema.emplace("items", ref("#/$defs/scope"));
  return core::compact_json(schema);
}

std::string bindings_text() {
  JsonObject bindings_items;
  bindings_items.emplace("type", "array");
  bindings_items.emplace("uniqueItems", true);
  bindings_items.emplace("items", ref("#/$defs/interface_binding"));
  JsonObject schema;
  schema.emplace("$defs", carried_defs());
  schema.emplace("type", "object");
  // With no `properties` beside it, this applies to every member whatever its name, so the node
  // ids need not be known: in {"a": [...], "b": [...]} both lists are checked.
  schema.emplace("additionalProperties", std::move(bindings_items));
  return core::compact_json(schema);
}

std::string instances_text() {
  JsonValue carried = parsed(core::embedded_schema_text(core::SchemaKind::RunEvents));
  const JsonValue* props = carried.find("properties");
  JsonObject properties;
  properties.emplace("instances", member_or_null(props ? props->find("instances") : nullptr));
  properties.emplace("pending", member_or_null(props ? props->find("pending") : nullptr));
  JsonObject schema;
  schema.emplace("$defs", member_or_null(carried.find("$defs")));
  // Nothing is listed as required and other members are not forbidden, so a whole event can be
  // checked as it is, and one with neither list passes.
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  return core::compact_json(schema);
}

std::string pending_text() {
  JsonValue carried = parsed(viewer_run_schema_text());
  JsonObject schema;
  schema.emplace("$defs", member_or_null(carried.find("$defs")));
  schema.emplace("type", "array");
  schema.emplace("items", ref("#/$defs/pending_repeat"));
  return core::compact_json(schema);
}

// A carried text that does not compile is a fault of the program, not of the run: the value is then
// taken as not fitting, so the viewer shows the run without the metadata rather than trusting it.
bool fits(core::SchemaCell& cell, const JsonValue& value) {
  const core::CompiledSchema& schema = cell.get();
  return schema && schema->is_valid(value);
}

core::SchemaCell& scopes_cell() {
  static core::SchemaCell cell("scope metadata", [] {
    // The cell is given only a view, so the text is static to outlive it.
    static const std::string text = scopes_text();
    return std::string_view(text);
  });
  return cell;
}

core::SchemaCell& bindings_cell() {
  static core::SchemaCell cell("interface metadata", [] {
    static const std::string text = bindings_text();
    return std::string_view(text);
  });
  return cell;
}

core::SchemaCell& instances_cell() {
  static core::SchemaCell cell("recorded expansion", [] {
    static const std::string text = instances_text();
    return std::string_view(text);
  });
  return cell;
}

core::SchemaCell& pending_cell() {
  static core::SchemaCell cell("pending repeat list", [] {
    static const std::string text = pending_text();
    return std::string_view(text);
  });
  return cell;
}

}  // namespace

bool scope_metadata_fits(const JsonValue& scopes, const JsonValue& bindings) {
  return fits(scopes_cell(), scopes) && fits(bindings_cell(), bindings);
}
bool expansion_lists_fit(const JsonValue& event) { return fits(instances_cell(), event); }
bool pending_list_fits(const JsonValue& value) { return fits(pending_cell(), value); }

}  // namespace zu::viewer

/*
 * Rewrites JSON Schemas in two independent recursive walks, neither of which calls the other.
 * expand_local_refs replaces local references by copies of their definitions, carrying one
 * SchemaExpansion through the recursion to count visits and to spot cycles, and it returns an
 * error when a reference or a limit fails. strict_output_schema sorts each keyword with treatment,
 * which decides whether the member is dropped, copied or rewritten as a schema, a list of schemas
 * or a map of them. Both build new values and leave their input untouched.
 */
#include "providers/chat/schema.hpp"

#include <algorithm>
#include <string_view>

namespace zu::providers {

namespace {

constexpr std::string_view kLocalPrefix = "#/$defs/";

std::unexpected<std::string> too_deep() {
  return std::unexpected("local schema references expand deeper than " + std::to_string(kSchemaDepthLimit) + " levels");
}

enum class Treatment { Copy, Remove, Schema, SchemaOrList, SchemaMap };

// The lists are searched in turn and a keyword found in none is copied, so type, enum,
// description, required and $ref go through unchanged. A keyword that holds subschemas has to be
// in one of the three schema lists, or the strict rewrite would not reach inside it.
Treatment treatment(std::string_view key) {
  static constexpr std::string_view removed[] = {
      "format",   "default",       "minimum",          "maximum",           "pattern",
      "contains", "minContains",   "maxContains",      "minItems",          "maxItems",
      "uniqueItems", "minLength",  "maxLength",        "multipleOf",        "minProperties",
      "maxProperties", "propertyNames", "patternProperties", "unevaluatedItems", "unevaluatedProperties"};
  static constexpr std::string_view schema[] = {"not", "if", "then", "else", "additionalProperties"};
  static constexpr std::string_view schema_or_list[] = {"items", "prefixItems", "allOf", "anyOf", "oneOf", "additionalItems"};
  static constexpr std::string_view schema_map[] = {"properties", "$defs", "definitions", "dependentSchemas"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), key) != std::end(list); };
  if (in(removed)) return Treatment::Remove;
  if (in(schema)) return Treatment::Schema;
  if (in(schema_or_list)) return Treatment::SchemaOrList;
  if (in(schema_map)) return Treatment::SchemaMap;
  return Treatment::Copy;
}

// One value under an expansion; `depth` is where it stands in the result (the root is 0).
std::expected<core::JsonValue, std::string> expand_value_refs(SchemaExpansion& context, const core::JsonValue& value,
                                                             int depth = 0) {
  // Counts values over the whole expansion, because neither the cycle test nor the depth limit
  // bounds the width. Twenty steps of definitions that each refer twice to the next give 2^20 =
  // 1,048,576 copies of the last one, without a cycle and at a modest depth.
  if (++context.visits > kSchemaVisitLimit)
    return std::unexpected("local schema references expand to more than " + std::to_string(kSchemaVisitLimit) + " values");
  // Depth 512 is still accepted and 513 is refused.
  if (depth > kSchemaDepthLimit) return too_deep();
  if (value.is_list()) {
    core::JsonList out;
    out.reserve(value.as_list().size());
    for (const core::JsonValue& item : value.as_list()) {
      auto expanded = expand_value_refs(context, item, depth + 1);
      if (!expanded) return expanded;
      out.push_back(std::move(*expanded));
    }
    return core::JsonValue(std::move(out));
  }
  if (!value.is_object()) return value;
  const core::JsonObject& object = value.as_object();
  const core::JsonValue* ref = value.find("$ref");
  if (ref != nullptr && ref->is_text() && ref->as_text().starts_with(kLocalPrefix)) {
    const std::string& text = ref->as_text();
    // All the text after the prefix is one name, so "#/$defs/a/b" looks up a definition called
    // "a/b".
    std::string_view name = std::string_view(text).substr(kLocalPrefix.size());
    auto it = context.defs->find(name);
    if (it == context.defs->end() || !it->second.is_object()) return std::unexpected("unknown local schema reference: " + text);
    // Only references still open around this one count as a cycle. Two members side by side may
    // name the same definition, since the first has been popped by the time the second is read.
    if (std::find(context.stack.begin(), context.stack.end(), text) != context.stack.end())
      return std::unexpected("cyclic local schema reference: " + text);
    context.stack.push_back(text);
    // The definition takes the referring object's place, at its depth.
    auto expanded = expand_value_refs(context, it->second, depth);
    // Popped before the result is tested and before the siblings are expanded, so a sibling of
    // this $ref may use the same definition again.
    context.stack.pop_back();
    if (!expanded) return expanded;
    // The definition was checked to be an object, and expanding an object yields an object, so
    // this access holds.
    core::JsonObject& result = expanded->as_object();
    for (const auto& [key, member] : object) {
      if (key == "$ref" || key == "$defs") continue;
      auto sibling = expand_value_refs(context, member, depth + 1);
      if (!sibling) return sibling;
      // Members next to the $ref win over those of the definition: {"$ref": ..., "description":
      // "x"} ends up with description "x" whatever the definition says.
      result.insert_or_assign(key, std::move(*sibling));
    }
    return expanded;
  }
  core::JsonObject out;
  out.reserve(object.size());
  for (const auto& [key, member] : object) {
    if (key == "$defs") continue;
    auto expanded = expand_value_refs(context, member, depth + 1);
    if (!expanded) return expanded;
    out.insert({key, std::move(*expanded)});
  }
  return core::JsonValue(std::move(out));
}

}  // namespace

std::expected<core::JsonValue, std::string> expand_local_refs(const core::JsonValue& schema) {
  const core::JsonValue* defs = schema.find("$defs");
  // Without a $defs object the schema is returned before any walk, so its references stay as they
  // are and neither limit applies.
  if (defs == nullptr || !defs->is_object()) return schema;
  SchemaExpansion context;
  context.defs = &defs->as_object();
  return expand_value_refs(context, schema, 0);
}

core::JsonValue strict_output_schema(const core::JsonValue& schema) {
  // A schema may also be a plain true or false, and such a value passes through unchanged.
  if (!schema.is_object()) return schema;
  core::JsonObject out;
  out.reserve(schema.as_object().size() + 2);
  for (const auto& [key, member] : schema.as_object()) {
    switch (treatment(key)) {
      case Treatment::Remove: break;
      case Treatment::Copy: out.insert({key, member}); break;
      case Treatment::Schema: out.insert({key, strict_output_schema(member)}); break;
      case Treatment::SchemaOrList:
        if (member.is_list()) {
          core::JsonList items;
          items.reserve(member.as_list().size());
          for (const core::JsonValue& item : member.as_list()) items.push_back(strict_output_schema(item));
          out.insert({key, core::JsonValue(std::move(items))});
        } else {
          out.insert({key, strict_output_schema(member)});
        }
        break;
      case Treatment::SchemaMap:
        if (member.is_object()) {
          core::JsonObject map;
          map.reserve(member.as_object().size());
          // The keys of these maps are names chosen by the schema's writer, not keywords, so they
          // skip treatment: a property called "format" or "pattern" survives here.
          for (const auto& [name, sub] : member.as_object()) map.insert({name, strict_output_schema(sub)});
          out.insert({key, core::JsonValue(std::move(map))});
        } else {
          out.insert({key, member});
        }
        break;
    }
  }
  // Replaces whatever the loop above copied or rewrote for these two keys. With properties a and b
  // and required ["a"], the result requires ["a", "b"] and sets additionalProperties to false;
  // empty properties give an empty required list. A schema without properties keeps its own
  // values.
  auto properties = out.find("properties");
  if (properties != out.end() && properties->second.is_object()) {
    core::JsonList required;
    for (const auto& [name, sub] : properties->second.as_object()) required.emplace_back(name);
    out.insert_or_assign("required", core::JsonValue(std::move(required)));
    out.insert_or_assign("additionalProperties", core::JsonValue(false));
  }
  return core::JsonValue(std::move(out));
}

}  // namespace zu::providers

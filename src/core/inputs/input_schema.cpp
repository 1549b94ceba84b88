/*
 * Compiles a workflow's input declarations into one JSON Schema. compile_input_schema chooses by
 * the members present: a `$ref` is resolved and its target compiled in its place, a mapping
 * without `type` becomes a nested object, and one with `type` is translated keyword by keyword.
 * These branches call back into it, sharing the context's stack of open references and a path text
 * that grows on the way down, so that a refusal names the place it concerns. The first refusal
 * ends the build. check_input_defaults is a separate walk over the declarations themselves.
 */
#include "core/inputs/input_schema.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/documents/truthy.hpp"
#include "core/inputs/input_pattern.hpp"
#include "core/text/text.hpp"

namespace zu::core {
namespace {

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// Spelling in a declaration, then in JSON Schema. The translation and the check for unknown
// keywords both read this table, so a keyword added here is at once accepted and copied.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kKeywords = {{
    {"description", "description"},
    {"default", "default"},
    {"enum", "enum"},
    {"minimum", "minimum"},
    {"maximum", "maximum"},
    {"exclusive_minimum", "exclusiveMinimum"},
    {"exclusive_maximum", "exclusiveMaximum"},
    {"multiple_of", "multipleOf"},
    {"min_length", "minLength"},
    {"max_length", "maxLength"},
    {"pattern", "pattern"},
    {"min_items", "minItems"},
    {"max_items", "maxItems"},
    {"unique_items", "uniqueItems"},
    {"format", "format"},
    {"examples", "examples"},
}};

// Accepted in a typed declaration but not copied by the keyword loop: compile_typed reads them
// itself to shape the schema.
constexpr std::array<std::string_view, 6> kStructural = {"type", "kind", "glob", "items", "values", "optional"};
// compile_typed handles "map" in its final else, so a type added here without a branch of its own
// would be compiled as a map.
constexpr std::array<std::string_view, 8> kTypes = {"string", "integer", "number", "boolean",
                                                    "file",   "files",   "list",   "map"};

std::unexpected<ErrorRecord> refuse(std::string message) { return fail(ErrorClass::Input, std::move(message)); }

bool truthy_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && is_truthy(*v);
}

// Turns "string" into ["string", "null"], the JSON Schema form for a value that may also be null.
JsonValue single_type_list(JsonValue type) {
  JsonList list;
  list.push_back(std::move(type));
  list.emplace_back("null");
  return JsonValue(std::move(list));
}

// Only the reference itself is passed in: a `default` or `optional` written beside `$ref` does not
// reach the compiled schema and counts only in is_required_input.
Result<JsonValue> compile_reference(InputSchemaContext& context, std::string_view path, const JsonValue& ref) {
  const std::string text = ref.is_text() ? ref.as_text() : canonical_json(ref);
  if (!context.resolver) return refuse(fmt::format("{}: $ref needs the referenced workflow", path));
  // The stack holds the references being compiled right now, so a cycle A, B, A is refused at the
  // second A, while two sibling inputs may use the same reference.
  if (std::find(context.ref_stack.begin(), context.ref_stack.end(), text) != context.ref_stack.end())
    return refuse(fmt::format("{}: $ref {} refers back to itself", path, text));
  ZU_TRY(found, context.resolver->resolve(text));
  context.ref_stack.push_back(text);
  auto compiled = compile_input_schema(context, found, path);
  // Popped before the result is looked at, so a failed compile leaves the stack as it was.
  context.ref_stack.pop_back();
  return compiled;
}

// The object is closed: a member that is not declared is refused by validation. An empty mapping
// compiles to an object without properties, and `required` is left out when no field needs a
// value.
Result<JsonValue> compile_nested(InputSchemaContext& context, const JsonValue& declaration, std::string_view path) {
  JsonObject properties;
  JsonList required;
  properties.reserve(declaration.as_object().size());
  for (const auto& [name, field] : declaration.as_object()) {
    ZU_TRY(schema, compile_input_schema(context, field, fmt::format("{}.{}", path, name)));
    properties.insert_or_assign(name, std::move(schema));
    if (is_required_input(field)) required.emplace_back(name);
  }
  JsonObject out;
  out.insert_or_assign("type", "object");
  out.insert_or_assign("properties", std::move(properties));
  out.insert_or_assign("additionalProperties", false);
  if (!required.empty()) out.insert_or_assign("required", std::move(required));
  return JsonValue(std::move(out));
}

Result<JsonValue> compile_typed(InputSchemaContext& context, const JsonValue& declaration, std::string_view path) {
  if (auto unknown = collect_unknown_keywords(declaration); !unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string joined;
    for (const auto& key : unknown) {
      if (!joined.empty()) joined += ", ";
      joined += key;
    }
    return refuse(fmt::format("{}: unknown keyword {}", path, joined));
  }

  // Values are copied as written; apart from `pattern`, they are not checked here.
  JsonObject schema;
  for (const auto& [key, value] : declaration.as_object())
    if (auto name = keyword_schema_name(key)) schema.insert_or_assign(std::string(*name), value);

  // Compiled only to test it, and then dropped: a bad pattern is refused when the schema is built,
  // not when a value first meets it.
  if (auto it = schema.find("pattern"); it != schema.end() && it->second.is_text() &&
                                        !compile_input_pattern(it->second.as_text()))
    return refuse(fmt::format("{}: pattern {} is not a regular expression", path, quote(it->second.as_text())));

  // Relies on compile_input_schema, which sends only declarations with a `type` here; without one
  // this would dereference null.
  const JsonValue& type = *declaration.find("type");
  const auto known = type.is_text() ? std::find(kTypes.begin(), kTypes.end(), type.as_text()) : kTypes.end();
  if (known == kTypes.end()) return refuse(fmt::format("{}: unknown type {}", path, json_repr(type)));
  const std::string_view t = *known;

  if (t == "string" || t == "integer" || t == "number" || t == "boolean") {
    schema.insert_or_assign("type", std::string(t));
  } else if (t == "file") {
    schema.insert_or_assign("type", "string");
    // To validation a file is a plain string. The marker is what file_annotation later looks for
    // to treat that string as a path.
    JsonObject marker;
    marker.insert_or_assign("kind", file_kind_member(declaration));
    schema.insert_or_assign("x-zu-file", std::move(marker));
  } else if (t == "files") {
    schema.insert_or_assign("type", "array");
    JsonObject items;
    items.insert_or_assign("type", "string");
    schema.insert_or_assign("items", std::move(items));
    JsonObject marker;
    marker.insert_or_assign("kind", file_kind_member(declaration));
    marker.insert_or_assign("many", true);
    marker.insert_or_assign("glob", truthy_member(declaration, "glob"));
    schema.insert_or_assign("x-zu-file", std::move(marker));
  } else if (t == "list") {
    const JsonValue* items = declaration.find("items");
    if (!items || !items->is_object()) return refuse(fmt::format("{}: a list declares its items", path));
    ZU_TRY(item_schema, compile_input_schema(context, *items, fmt::format("{}[]", path)));
    schema.insert_or_assign("type", "array");
    schema.insert_or_assign("items", std::move(item_schema));
  } else {
    const JsonValue* values = declaration.find("values");
    if (!values || !values->is_object()) return refuse(fmt::format("{}: a map declares its values", path));
    // The doubled braces are fmt's escape for literal ones: the values of inputs.env are reported
    // as "inputs.env{}", as list items are under "[]".
    ZU_TRY(value_schema, compile_input_schema(context, *values, fmt::format("{}{{}}", path)));
    schema.insert_or_assign("type", "object");
    schema.insert_or_assign("additionalProperties", std::move(value_schema));
  }

  // Runs after `type` is set, since it rewrites that member. The type is widened because the null
  // default would fail against "string" alone; a declaration with its own default keeps its single
  // type.
  if (truthy_member(declaration, "optional") && !schema.contains("default")) {
    schema.insert_or_assign("default", nullptr);
    JsonValue& type_member = schema.find("type").value();
    type_member = single_type_list(std::move(type_member));
  }
  return JsonValue(std::move(schema));
}

}  // namespace

std::optional<std::string_view> keyword_schema_name(std::string_view key) {
  for (const auto& [declared, schema] : kKeywords)
    if (declared == key) return schema;
  return std::nullopt;
}

std::vector<std::string> collect_unknown_keywords(const JsonValue& field) {
  std::vector<std::string> out;
  if (!field.is_object()) return out;
  for (const auto& [key, value] : field.as_object()) {
    if (keyword_schema_name(key)) continue;
    if (std::find(kStructural.begin(), kStructural.end(), key) != kStructural.end()) continue;
    out.push_back(key);
  }
  return out;
}

// The member is copied whatever its type; file_annotation falls back to "file" when it is not
// text.
JsonValue file_kind_member(const JsonValue& declaration) {
  if (const JsonValue* kind = declaration.find("kind")) return *kind;
  return JsonValue("file");
}

// A group is required as soon as one field in it is: with `city` defaulted and `zip` not, the
// whole group must be given. An empty group is not required. For a `$ref` only the members beside
// it count, since the target is not looked up here.
bool is_required_input(const JsonValue& declaration) {
  if (!declaration.is_object()) return true;
  const JsonObject& members = declaration.as_object();
  if (!members.contains("type") && !members.contains("$ref")) {
    for (const auto& [name, field] : members)
      if (is_required_input(field)) return true;
    return false;
  }
  if (members.contains("default")) return false;
  return !truthy_member(declaration, "optional");
}

Result<JsonValue> compile_input_schema(InputSchemaContext& context, const JsonValue& declaration,
                                       std::string_view path) {
  if (!declaration.is_object()) return refuse(fmt::format("{}: an input is a mapping", path));
  // `$ref` wins over `type`, and `type` decides between an input and a group, so a group cannot
  // have a field called `type`.
  if (const JsonValue* ref = declaration.find("$ref")) return compile_reference(context, path, *ref);
  if (!declaration.find("type")) return compile_nested(context, declaration, path);
  return compile_typed(context, declaration, path);
}

// `resolver` may be null, and then any `$ref` is refused. Inputs that are not a mapping give a
// schema that accepts only an empty object.
Result<JsonValue> build_input_schema(const JsonValue& inputs, InputRefResolver* resolver) {
  InputSchemaContext context{{}, resolver};
  JsonObject properties;
  JsonList required;
  if (inputs.is_object()) {
    properties.reserve(inputs.as_object().size());
    for (const auto& [name, declaration] : inputs.as_object()) {
      ZU_TRY(schema, compile_input_schema(context, declaration, fmt::format("inputs.{}", name)));
      properties.insert_or_assign(name, std::move(schema));
      if (is_required_input(declaration)) required.emplace_back(name);
    }
  }
  JsonObject out;
  out.insert_or_assign("$schema", std::string(kMetaSchema));
  out.insert_or_assign("type", "object");
  out.insert_or_assign("properties", std::move(properties));
  out.insert_or_assign("additionalProperties", false);
  if (!required.empty()) out.insert_or_assign("required", std::move(required));
  return JsonValue(std::move(out));
}

// Goes through groups, list items and map values, so a default at any depth is checked under its
// own path.
Result<void> check_input_defaults(const JsonValue& declaration, std::string_view path) {
  if (!declaration.is_object()) return {};
  const JsonObject& members = declaration.as_object();
  const bool is_ref = members.contains("$ref");
  if (is_ref || members.contains("type")) {
    if (const JsonValue* def = declaration.find("default")) {
      auto checked = check_reserved_markers(*def, fmt::format("{}.default", path));
      if (!checked) return refuse(std::move(checked.error().message));
    }
    // The walk stops at a reference after checking the default beside it; resolve_input_ref checks
    // the target when it is read.
    if (is_ref) return {};
    if (const JsonValue* items = declaration.find("items"))
      ZU_TRY_VOID(check_input_defaults(*items, fmt::format("{}[]", path)));
    if (const JsonValue* values = declaration.find("values"))
      ZU_TRY_VOID(check_input_defaults(*values, fmt::format("{}{{}}", path)));
    return {};
  }
  for (const auto& [name, field] : members) ZU_TRY_VOID(check_input_defaults(field, fmt::format("{}.{}", path, name)));
  return {};
}

}  // namespace zu::core

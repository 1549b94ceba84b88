/*
 * Compiles a submit schema and turns the failures of a submitted value into one sentence.
 * validate_submission picks a single failure by its location, puts the path in front and leaves
 * the wording to describe_schema_failure, which goes by keyword and calls itself for a bad
 * property name. The wording also reads the raw schema, where it looks up the location a failure
 * names, so the compiled and the raw schema passed in must be the same one.
 */
#include "runtime/executor/submit_validation.hpp"

#include <algorithm>
#include <string_view>

#include "core/jsonschema/ecma_regex.hpp"
#include "core/text/text.hpp"

namespace zu::runtime {

namespace {

using core::JsonValue;
using core::PathSegment;
using core::SchemaError;
using core::SchemaErrorKind;

constexpr std::size_t kSubmitCut = 500;

// Goes through the JSON writer, so quotes, backslashes and control characters inside a name come
// out escaped.
std::string json_quoted(std::string_view text) { return core::canonical_json(JsonValue(std::string(text))); }

// An empty path gives the root itself; a segment that does not fit the value at hand gives null.
// The result points into `root` and is valid only as long as it is.
const JsonValue* lookup_path(const JsonValue& root, const core::JsonPath& path) {
  const JsonValue* at = &root;
  for (const PathSegment& segment : path) {
    if (segment.is_index) {
      if (!at->is_list() || segment.index >= at->as_list().size()) return nullptr;
      at = &at->as_list()[segment.index];
    } else {
      if (!at->is_object()) return nullptr;
      auto it = at->as_object().find(segment.name);
      if (it == at->as_object().end()) return nullptr;
      at = &it->second;
    }
  }
  return at;
}

// RFC 6901 lookup of a pointer text.
const JsonValue* lookup_pointer(const JsonValue& root, std::string_view pointer) {
  const JsonValue* at = &root;
  // An empty pointer names the root. "/a~1b/0" is taken as the tokens "a/b" and "0", and "/" alone
  // as one empty token, which names the member whose name is empty.
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    std::size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    // The rest keeps its leading slash, which the check at the head of the loop asks for.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in one pass, so "~01" becomes "~1" and is not read again as a
      // slash. A "~" before anything else is kept as it stands.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      auto it = at->as_object().find(token);
      if (it == at->as_object().end()) return nullptr;
      at = &it->second;
    } else if (at->is_list()) {
      // std::stoull would accept signs and leading spaces and throws on text without digits or on
      // overflow. Only digits get through, and 18 of them always fit in 64 bits, so the call below
      // cannot throw.
      if (token.empty() || token.size() > 18 || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      std::size_t index = std::stoull(token);
      if (index >= at->as_list().size()) return nullptr;
      at = &at->as_list()[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::string count_text(const JsonValue& n, std::string_view one, std::string_view many) {
  std::string text = core::canonical_json(n);
  // The same number may be held as unsigned, signed or floating, so a limit held as 1.0 takes the
  // singular too.
  bool single = (n.is_u64() && n.as_u64() == 1) || (n.is_i64() && n.as_i64() == 1) || (n.is_f64() && n.as_f64() == 1.0);
  return text + " " + std::string(single ? one : many);
}

// The names the value holds that neither `properties` nor a `patternProperties` key allows.
std::vector<std::string> disallowed_names(const core::JsonObject& value, const core::JsonObject& enclosing) {
  const core::JsonObject* properties = nullptr;
  if (auto it = enclosing.find("properties"); it != enclosing.end() && it->second.is_object())
    properties = &it->second.as_object();
  std::vector<core::EcmaRegex> patterns;
  // A key that does not compile as a pattern is passed over and so allows no name.
  if (auto it = enclosing.find("patternProperties"); it != enclosing.end() && it->second.is_object())
    for (const auto& [key, ignored] : it->second.as_object())
      if (auto compiled = core::EcmaRegex::compile(key)) patterns.push_back(std::move(*compiled));
  std::vector<std::string> names;
  for (const auto& [name, ignored] : value) {
    if (properties && properties->contains(name)) continue;
    // Only a definite match allows the name; a search that ends in any other way leaves it among
    // the disallowed ones.
    bool matched = std::any_of(patterns.begin(), patterns.end(),
                               [&](const core::EcmaRegex& p) { return p.search(name) == core::RegexOutcome::Match; });
    if (!matched) names.push_back(name);
  }
  return names;
}

// The wording of one failure of `value` against `schema`.
std::string describe_schema_failure(const SchemaError& failure, const JsonValue& schema, const JsonValue& value) {
  // The path is followed in the value passed in, and the failure's own copy serves when it leads
  // nowhere. Inside the recursion for property names the value passed in is the name itself, so
  // both roads end at the name.
  const JsonValue* found = lookup_path(value, failure.instance_path);
  const JsonValue& failing = found ? *found : failure.value;
  constexpr std::string_view kAdditional = "/additionalProperties";
  // A failure located at the keyword itself, with an object as its value, is worded by the names
  // at fault. They are found from the schema around the keyword:
  // "/properties/a/additionalProperties" is shortened to "/properties/a" and looked up. When the
  // lookup fails or no name is left over, the wording by kind below takes over.
  if (failure.schema_location.ends_with(kAdditional) && failing.is_object()) {
    std::string_view location(failure.schema_location);
    location.remove_suffix(kAdditional.size());
    const JsonValue* enclosing = lookup_pointer(schema, location);
    if (enclosing && enclosing->is_object()) {
      auto names = disallowed_names(failing.as_object(), enclosing->as_object());
      if (!names.empty()) return disallowed_properties_message(std::move(names));
    }
  }
  // The value is written out in full here, however large; the cut in validate_submission bounds
  // the message.
  const std::string v = core::canonical_json(failing);
  const JsonValue& k = failure.keyword_value;
  switch (failure.kind) {
    case SchemaErrorKind::AdditionalProperties:
    case SchemaErrorKind::UnevaluatedProperties: return disallowed_properties_message(failure.names);
    case SchemaErrorKind::AnyOf: return v + " matches none of the schemas under anyOf";
    case SchemaErrorKind::Const: return v + " is not " + core::canonical_json(k);
    case SchemaErrorKind::Contains: return v + " does not hold the items contains asks for";
    case SchemaErrorKind::Enum: return v + " is not one of " + core::canonical_json(k);
    case SchemaErrorKind::ExclusiveMaximum: return v + " is not less than " + core::canonical_json(k);
    case SchemaErrorKind::ExclusiveMinimum: return v + " is not greater than " + core::canonical_json(k);
    case SchemaErrorKind::FalseSchema: return v + " is not allowed";
    case SchemaErrorKind::Format:
      return v + " is not a valid " + (k.is_text() ? json_quoted(k.as_text()) : core::canonical_json(k));
    case SchemaErrorKind::MaxItems: return v + " has more than " + count_text(k, "item", "items");
    case SchemaErrorKind::Maximum: return v + " is greater than the maximum " + core::canonical_json(k);
    case SchemaErrorKind::MaxLength: return v + " is longer than " + count_text(k, "character", "characters");
    case SchemaErrorKind::MaxProperties: return v + " has more than " + count_text(k, "property", "properties");
    case SchemaErrorKind::MinItems: return v + " has fewer than " + count_text(k, "item", "items");
    case SchemaErrorKind::Minimum: return v + " is less than the minimum " + core::canonical_json(k);
    case SchemaErrorKind::MinLength: return v + " is shorter than " + count_text(k, "character", "characters");
    case SchemaErrorKind::MinProperties: return v + " has fewer than " + count_text(k, "property", "properties");
    case SchemaErrorKind::MultipleOf: return v + " is not a multiple of " + core::canonical_json(k);
    case SchemaErrorKind::Not: return v + " matches the schema under not";
    case SchemaErrorKind::OneOfMany: return v + " matches more than one of the schemas under oneOf";
    case SchemaErrorKind::OneOfNone: return v + " matches none of the schemas under oneOf";
    case SchemaErrorKind::Pattern:
      return v + " does not match the pattern " +
             (k.is_text() ? json_quoted(k.as_text()) : core::canonical_json(k));
    case SchemaErrorKind::PatternLimit: return v + " does not meet " + json_quoted("pattern");
    case SchemaErrorKind::PropertyNames: {
      if (failure.nested.empty()) return v + " does not meet " + json_quoted("propertyNames");
      // The nested failure's value is the offending name.
      const SchemaError& inner = failure.nested.front();
      // The nested failure is worded with the name as the whole value. For a name "abcd" under a
      // maxLength of 3 this gives: the property name "abcd" is longer than 3 characters.
      return "the property name " + describe_schema_failure(inner, schema, inner.value);
    }
    case SchemaErrorKind::Required:
      // Tells only the first of the missing names the failure carries.
      return json_quoted(failure.names.empty() ? std::string() : failure.names.front()) +
             " is a required property";
    case SchemaErrorKind::Type: {
      std::vector<std::string> types;
      // The keyword holds either one type name or a list of them, and both forms end in the same
      // vector. Sorting makes the wording independent of the order in the schema: a list of
      // "string" and "null" reads "null" or "string".
      if (k.is_text()) types.push_back(k.as_text());
      if (k.is_list())
        for (const JsonValue& t : k.as_list())
          if (t.is_text()) types.push_back(t.as_text());
      std::sort(types.begin(), types.end());
      std::string joined;
      for (const std::string& t : types) joined += (joined.empty() ? "" : " or ") + json_quoted(t);
      return v + " is not of type " + joined;
    }
    case SchemaErrorKind::UnevaluatedItems: return v + " has items that no schema allows";
    case SchemaErrorKind::UniqueItems: return v + " has repeated items";
    default: break;
  }
  // The table's last row: contentEncoding, contentMediaType, contentSchema, items, minContains,
  // maxContains, dependentRequired and anything else by its keyword.
  return v + " does not meet " +
         json_quoted(failure.keyword.empty() ? std::string(core::schema_error_kind_name(failure.kind))
                                             : failure.keyword);
}

}  // namespace

std::expected<core::JsonSchema, std::string> compile_submit_schema(const core::JsonValue& schema) {
  core::SchemaOptions options;
  // Draft 2020-12 treats `format` and the content keywords as annotations by default, so without
  // these two options a malformed date or encoding would pass.
  options.assert_formats = true;
  options.assert_content = true;
  auto compiled = core::JsonSchema::compile(schema, options);
  if (!compiled) return std::unexpected(compiled.error().message);
  return std::move(*compiled);
}

std::string quoted_name_list(std::vector<std::string> names) {
  // The list was taken by value, so the sort does not touch the caller's order. Repeated names are
  // kept.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += json_quoted(name);
  }
  return out;
}

std::string disallowed_properties_message(std::vector<std::string> names) {
  // The count chooses the form, so the same name given twice still reads as plural.
  if (names.size() == 1) return "the property " + quoted_name_list(std::move(names)) + " is not allowed";
  return "the properties " + quoted_name_list(std::move(names)) + " are not allowed";
}

std::optional<std::string> validate_submission(const core::JsonSchema& compiled, const core::JsonValue& schema,
                                               const core::JsonValue& value) {
  std::vector<SchemaError> failures = compiled.validate(value);
  if (failures.empty()) return std::nullopt;
  // The instance path decides and the schema path breaks ties, so for failures at different
  // locations the choice does not hang on the order in which the validator lists them. If both
  // paths are equal, the earlier one in the list wins.
  auto first = std::min_element(failures.begin(), failures.end(), [](const SchemaError& a, const SchemaError& b) {
    if (core::json_path_less(a.instance_path, b.instance_path)) return true;
    if (core::json_path_less(b.instance_path, a.instance_path)) return false;
    return core::json_path_less(a.schema_path, b.schema_path);
  });
  std::string path;
  for (const PathSegment& segment : first->instance_path) {
    // Segments are joined as they are, without pointer escapes: the member `items`, index 0 and
    // the member `name` give "items/0/name".
    if (!path.empty()) path += '/';
    path += segment.is_index ? std::to_string(segment.index) : segment.name;
  }
  if (path.empty()) path = "the answer";
  // The cut covers path and wording together. Since the path comes first, a long quoted value
  // loses its end, and with it perhaps the reason, before the path suffers.
  return core::clip_text(path + ": " + describe_schema_failure(*first, schema, value), kSubmitCut);
}

}  // namespace zu::runtime

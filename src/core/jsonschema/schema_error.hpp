#pragma once
// One failure of a value against a compiled JSON Schema: what failed, where in the value, where in
// the schema, and for the combinators the failures under each alternative.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace zu::core {

// One step of a path into a JSON value: a member name or a list index.
struct PathSegment {
  std::string name;
  std::size_t index = 0;
  bool is_index = false;

  static PathSegment member(std::string_view n) { return {std::string(n), 0, false}; }
  static PathSegment item(std::size_t i) { return {{}, i, true}; }
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};
using JsonPath = std::vector<PathSegment>;

// RFC 6901 text of a path ("" for the root).
std::string json_pointer(const JsonPath& path);
// The order failures are told in: indexes before names, indexes by number, names bytewise, a path before
// every longer path it begins.
bool json_path_less(const JsonPath& a, const JsonPath& b);
// Appends one escaped segment ("/" then the name with "~" and "/" escaped).
void append_pointer_segment(std::string& out, std::string_view segment);

// One kind per keyword; the combinators have one kind per way of failing.
enum class SchemaErrorKind : std::uint8_t {
  FalseSchema,
  Type,
  Const,
  Enum,
  MultipleOf,
  Maximum,
  ExclusiveMaximum,
  Minimum,
  ExclusiveMinimum,
  MaxLength,
  MinLength,
  Pattern,
  PatternLimit,  // the pattern engine could not run to its end
  Format,
  ContentEncoding,
  ContentMediaType,
  ContentSchema,
  Items,  // items that an `items: false` (or a false prefix) forbids
  MaxItems,
  MinItems,
  UniqueItems,
  Contains,
  MinContains,
  MaxContains,
  MaxProperties,
  MinProperties,
  Required,
  DependentRequired,
  AdditionalProperties,
  UnevaluatedProperties,
  UnevaluatedItems,
  PropertyNames,
  AnyOf,
  OneOfNone,
  OneOfMany,
  Not,
  DepthLimit,  // evaluation nested deeper than the validator allows
};

// "type", "any_of", "one_of_none", ...: a stable snake_case name of the kind.
std::string_view schema_error_kind_name(SchemaErrorKind kind);

struct SchemaError {
  SchemaErrorKind kind = SchemaErrorKind::FalseSchema;
  JsonPath instance_path;
  std::string instance_location;  // JSON Pointer into the value
  JsonPath schema_path;           // path of the keyword inside the document that holds it
  std::string schema_location;    // JSON Pointer of the same
  std::string schema_resource;    // absolute URI of that document; empty for a root schema without `$id`
  std::string keyword;            // empty for a false schema
  std::string message;            // short, lower case, no final full stop
  JsonValue value;                // copy of the failing value
  JsonValue keyword_value;        // copy of the keyword's value in the schema (limit, types, pattern, ...)
  // AdditionalProperties, UnevaluatedProperties: the unexpected names, in the value's order;
  // Required, DependentRequired: the missing name.
  std::vector<std::string> names;
  // AnyOf, OneOfNone: the failures under each alternative, one list per alternative, in order.
  std::vector<std::vector<SchemaError>> alternatives;
  // OneOfMany: the positions of the alternatives that matched.
  std::vector<std::size_t> matched;
  // PropertyNames: the failures of the offending name (their locations are relative to the name);
  // ContentSchema: the failures of the decoded content.
  std::vector<SchemaError> nested;
};

}  // namespace zu::core

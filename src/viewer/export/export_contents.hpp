#pragma once
// What a run export discloses of the viewer's model of a run: the `view` member of the manifest, made
// from the run document's JSON form under the two switches (values, diagnostics), and the reference
// rules an assembled manifest must satisfy. Pure functions over JSON values.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::viewer {

struct Disclosure {
  bool values = false;
  bool diagnostics = false;
};

// The text after the last "/" or "\" of the name, when it is a usable file name; else the fallback.
std::string export_file_name(std::string_view name, std::string_view fallback);
// The listed members the source object has, in the list's order; an empty object for a non-object.
core::JsonValue pick_members(const core::JsonValue& source, std::initializer_list<std::string_view> names);
// The same for every item of an array; an empty array for a non-array.
core::JsonValue pick_members_each(const core::JsonValue& source, std::initializer_list<std::string_view> names);

core::JsonValue export_value(const core::JsonValue& value, bool values);
core::JsonValue export_schema_subset(const core::JsonValue& schema, bool values);
core::JsonValue export_node(const core::JsonValue& node, const Disclosure& disclosure);
core::JsonValue export_scope(const core::JsonValue& scope, bool values);
core::JsonValue export_view_model(const core::JsonValue& document, const Disclosure& disclosure);

// True when the manifest satisfies every reference rule.
bool check_export_references(const core::JsonValue& manifest);

}  // namespace zu::viewer

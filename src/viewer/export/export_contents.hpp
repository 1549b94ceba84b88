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

core::JsonValue export_value(const core::JsonValue& value, bool values);
core::JsonValue export_schema_subset(const core::JsonValue& schema, bool values);
core::JsonValue export_view_model(const core::JsonValue& document, const Disclosure& disclosure);

// True when the manifest satisfies every reference rule.
bool check_export_references(const core::JsonValue& manifest);

}  // namespace zu::viewer

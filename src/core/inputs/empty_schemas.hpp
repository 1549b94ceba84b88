#pragma once
// Two empty schemas, `{}`, lent to readers that walk a JSON Schema beside a value so that a missing
// part of the schema needs no special case. Each is made once, on first use, and shared read-only.

#include "core/json/json.hpp"

namespace zu::core {

// Stands for an absent `items`: the schema of list elements.
const JsonValue& empty_items_schema();
// Stands for the schema of an object member that neither `properties` nor an object-valued
// `additionalProperties` describes.
const JsonValue& empty_member_schema();

}  // namespace zu::core

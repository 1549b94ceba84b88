#pragma once
// The truth test of a JSON value that document readers use.

#include "core/json/json.hpp"

namespace zu::core {

// Null is false, a boolean is itself, a number is true unless zero, a text, list or object is true
// when it is not empty.
bool is_truthy(const JsonValue& value);

}  // namespace zu::core

#pragma once
// Number helpers shared by the parser and the writers of this module.

#include <string>

#include "core/json/json.hpp"

namespace zu::core {

// An integral double within 2^53 as the integer it is (negative zero becomes unsigned 0).
JsonValue integral_number(double x);
bool is_small_integral(double x);

}  // namespace zu::core

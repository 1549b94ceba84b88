/*
 * Returns references to function-local statics, so callers can hold them without copying until
 * program exit.
 */
#include "core/inputs/empty_schemas.hpp"

namespace zu::core {

const JsonValue& empty_items_schema() {
  static const JsonValue empty{JsonObject{}};
  return empty;
}

const JsonValue& empty_member_schema() {
  static const JsonValue empty{JsonObject{}};
  return empty;
}

}  // namespace zu::core

/*
 * Judges a JSON value by its kind alone, without looking inside containers or reading texts: the
 * list [0] and the text "false" both count as true.
 */
#include "core/documents/truthy.hpp"

namespace zu::core {

bool is_truthy(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return false;
    case JsonKind::Bool: return v.as_bool();
    case JsonKind::Number: return v.number_as_double() != 0.0;
    case JsonKind::Text: return !v.as_text().empty();
    case JsonKind::List: return !v.as_list().empty();
    case JsonKind::Object: return !v.as_object().empty();
  }
  return false;
}

}  // namespace zu::core

#pragma once
// The built-in types whose body the engine runs itself (the catalog's body "engine"), one row each:
// planning and step dispatch both know them from this table rather than each by the type's name.

#include <optional>
#include <string_view>

#include "core/builtins/catalog.hpp"

namespace zu::core {

enum class EngineBody {
  Select,  // zu/select@1: the first candidate of `first_of` that exists and was not rejected
};

struct EngineBodyRow {
  std::string_view name;  // the catalog's type name
  EngineBody body;
};

inline constexpr EngineBodyRow kEngineBodies[] = {
    {"select", EngineBody::Select},
};

// The engine body of the built-in type of that name, or none.
constexpr std::optional<EngineBody> engine_body_named(std::string_view name) {
  for (const EngineBodyRow& row : kEngineBodies)
    if (row.name == name) return row.body;
  return std::nullopt;
}

// A built-in type of that body and name that nothing runs: it declares no body, or the engine's with no
// row in the table above.
constexpr bool lacks_implementation(BodyKind body, std::string_view name) {
  return body == BodyKind::None || (body == BodyKind::Engine && !engine_body_named(name));
}

}  // namespace zu::core

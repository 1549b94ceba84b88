#pragma once
// The built-in types whose body the engine runs itself (the catalog's body "engine"), one row each:
// planning and step dispatch both know them from this table rather than each by the type's name.

#include <optional>
#include <string_view>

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

}  // namespace zu::core

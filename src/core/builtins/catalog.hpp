#pragma once
// The built-in node catalog: every node type of the zu/ namespace, read once per process from the
// catalog document the program carries and checked entry by entry.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/spec/node_spec.hpp"

namespace zu::core {

// What runs a node of the type.
enum class BodyKind : std::uint8_t {
  Capability = 0,  // a capability call through the provider layer
  Python = 1,      // a node host, with the Python package's own implementation
  Engine = 2,      // the engine itself
  None = 3,        // nothing: the type declares no body
  Project = 4,     // a node host running the project's own module; never a catalog entry's
};

struct BuiltinType {
  NodeSpec spec;
  std::string uses;  // "zu/<name>@<major>"
  std::string name;
  std::uint32_t major = 0;
  BodyKind body = BodyKind::None;
};

// Reads and checks a catalog document (kind "zu-std-catalog-v1"); the first refusal is the result.
std::expected<std::vector<BuiltinType>, std::string> catalog_from_text(std::string_view text);
// The carried catalog in document order, built on first use and shared read-only. A carried catalog
// that does not read is an internal fault: the program stops with "the embedded built-in catalog is
// invalid: ...".
const std::vector<BuiltinType>& builtin_catalog();
// The type of that name and major, or none.
const BuiltinType* find_builtin_type(std::string_view name, std::uint32_t major);

}  // namespace zu::core

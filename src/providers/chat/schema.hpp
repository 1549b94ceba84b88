#pragma once
// The strict form of a JSON Schema that chat providers are sent: local references inlined, removed
// keywords gone, every object with properties closed and fully required.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::providers {

inline constexpr std::uint64_t kSchemaVisitLimit = 1000000;
// A result nested deeper than the JSON reader accepts could not be written, read back or even freed
// without exhausting the stack.
inline constexpr int kSchemaDepthLimit = 512;

struct SchemaExpansion {
  const core::JsonObject* defs = nullptr;
  std::vector<std::string> stack;  // the $ref texts being expanded, innermost last
  std::uint64_t visits = 0;
};

// Inlines every "#/$defs/<name>" reference of a schema that has a top-level $defs object; any other
// schema comes back as given.
std::expected<core::JsonValue, std::string> expand_local_refs(const core::JsonValue& schema);

// The rewrite for strict structured output and tool parameters; cannot fail.
core::JsonValue strict_output_schema(const core::JsonValue& schema);

}  // namespace zu::providers

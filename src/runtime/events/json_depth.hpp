#pragma once
// The nesting depth of a JSON value, measured without recursion so that hostile nesting cannot exhaust
// the stack before a limit is applied.

#include <cstddef>

#include "core/json/json.hpp"

namespace zu::runtime {

// The deepest record the event log writes; producers of values placed inside records keep theirs to 509.
inline constexpr std::size_t kMaxRecordDepth = 512;

// The value itself is 0; every list element and object member value is one deeper than its container.
std::size_t json_depth(const core::JsonValue& value);

}  // namespace zu::runtime

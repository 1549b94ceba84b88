#pragma once
// Whether a JSON value's compact text is longer than a limit, found without building the text.

#include <cstdint>

#include "core/json/json.hpp"

namespace zu::providers {

// True when the compact text (no white space, members in their order) has more than `limit` bytes.
// The text goes to the checked writer's counting sink, which stops the writing once past the limit.
bool json_exceeds_size(const core::JsonValue& value, std::uint64_t limit);

}  // namespace zu::providers

#pragma once
// A lighter parse for readers that look at a few members of long records.

#include <expected>
#include <span>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::core {

// `parse_json` of the same text, with the refusals and messages it gives, except that a top-level
// object keeps only the members named in `kept`: the others are checked but never built.
std::expected<JsonValue, JsonError> parse_json_members(std::string_view text,
                                                       std::span<const std::string_view> kept);

}  // namespace zu::core

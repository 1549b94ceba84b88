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

// The benches' switch (on unless one turns it off): off, the members-only parse is the whole parse, so
// a bench times the same reading with and without it in one process.
void set_members_only_parse(bool on);

}  // namespace zu::core

#pragma once
// A provider's response body that must be one JSON object.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

// The object, members in their order; "<provider> returned invalid JSON" or "<provider> returned a
// non-object JSON response", with the display name the adapter passes.
std::expected<core::JsonObject, std::string> parse_json_object_response(std::string_view body,
                                                                        std::string_view provider);

}  // namespace zu::providers

/*
 * Parses a response body and hands back its top-level object, or a message headed by the
 * provider's name.
 */
#include "providers/wire/json_response.hpp"

namespace zu::providers {

std::expected<core::JsonObject, std::string> parse_json_object_response(std::string_view body,
                                                                        std::string_view provider) {
  auto parsed = core::parse_json(body);
  if (!parsed) return std::unexpected(std::string(provider) + " returned invalid JSON");
  if (!parsed->is_object()) return std::unexpected(std::string(provider) + " returned a non-object JSON response");
  // Moved out of the local parse result, which is not used again.
  return std::move(parsed->as_object());
}

}  // namespace zu::providers

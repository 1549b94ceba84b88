/*
 * Turns routes text into a route table in two stages, YAML first and then the route reader, with
 * the built-in text taking the same path as any other.
 */
#include "core/builtins/builtin_routes.hpp"

#include "core/routes/route_reader.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {

extern const std::string_view kBuiltinRoutesText;

std::expected<RouteTable, std::string> builtin_route_table() {
  return route_table_from_text(kBuiltinRoutesText, "the built-in route table");
}

std::expected<RouteTable, std::string> route_table_from_text(std::string_view text, std::string_view name) {
  auto document = load_yaml(text, name);
  // The name is added here for YAML errors; the reader below receives it as an argument, so its
  // message passes unchanged.
  if (!document) return std::unexpected(std::string(name) + ": " + yaml_error_text(document.error()));
  auto table = route_table_from_document(*document, name);
  if (!table) return std::unexpected(std::move(table).error().message);
  return std::move(*table);
}

}  // namespace zu::core

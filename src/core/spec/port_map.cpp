/*
 * Turns the declared port texts of a node type into parsed port types. Each port has its name
 * checked before its type is parsed, so a port wrong in both is refused for its name, and a
 * refusal drops the ports read so far.
 */
#include "core/spec/port_map.hpp"

#include <fmt/format.h>

#include "core/spec/name_patterns.hpp"
#include "core/text/text.hpp"

namespace zu::core {

std::expected<void, std::string> check_port_name(std::string_view label, std::string_view role,
                                                 std::string_view name) {
  if (is_port_name(name)) return {};
  return std::unexpected(fmt::format("{}: {} name {} must be a lower_snake word", label, role, quote(name)));
}

std::expected<PortMap, std::string> read_port_map(std::string_view label, std::string_view role,
                                                  const NameMap<std::string>& declared) {
  PortMap ports;
  ports.reserve(declared.size());
  for (const auto& [name, text] : declared) {
    if (auto checked = check_port_name(label, role, name); !checked) return std::unexpected(std::move(checked).error());
    auto type = parse_port_type(text);
    // The label goes only into name refusals; the parser's message is passed on without it.
    if (!type) return std::unexpected(std::move(type).error());
    ports.insert_or_assign(name, std::move(*type));
  }
  return ports;
}

}  // namespace zu::core

#pragma once
// The declared ports of a node type, read from port name and port type text into parsed port types,
// and the check of port and param names.

#include <expected>
#include <string>
#include <string_view>

#include "core/spec/name_map.hpp"
#include "core/spec/port_type.hpp"

namespace zu::core {

using PortMap = NameMap<PortType>;

// role is "input", "output" or "param": "<label>: <role> name <quoted> must be a lower_snake word".
std::expected<void, std::string> check_port_name(std::string_view label, std::string_view role,
                                                 std::string_view name);
// Checks each name and parses each type text in declared order; the first refusal is the result (a
// port type refusal exactly as the parser words it).
std::expected<PortMap, std::string> read_port_map(std::string_view label, std::string_view role,
                                                  const NameMap<std::string>& declared);

}  // namespace zu::core

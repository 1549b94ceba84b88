#pragma once
// The route table the program carries, used for every plan unless a --routes file is given.

#include <expected>
#include <string>

#include "core/routes/route_table.hpp"

namespace zu::core {

// The carried routes/v1 text, loaded and read afresh at each call under the name
// "the built-in route table".
std::expected<RouteTable, std::string> builtin_route_table();
// The same reading of any routes/v1 text under a name: a YAML refusal is "<name>: " and the loader's
// positioned message, a schema or reader refusal its own message.
std::expected<RouteTable, std::string> route_table_from_text(std::string_view text, std::string_view name);

}  // namespace zu::core

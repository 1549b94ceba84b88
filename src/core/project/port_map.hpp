#pragma once
// A node type's declared ports turned into parsed port types, with every port and param name checked.
// The port type parser is the node spec's own; it is handed in, so this stays free of it.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tsl/ordered_map.h>

namespace zu::core {

// A lower-case letter, then lower-case letters, digits and underscores.
bool is_lower_snake_word(std::string_view name);

// Nothing, or "<label>: <role> name <quoted name> must be a lower_snake word"; the role is input,
// output or param.
std::expected<void, std::string> check_port_name(std::string_view label, std::string_view role,
                                                 std::string_view name);

// The declared ports (pairs of name and port type text, in declared order) with each name checked and
// each type parsed by `parse` (text to std::expected<PortType, std::string>). The first refusal ends
// the read; a parser refusal is returned as the parser worded it.
template <typename Declared, typename Parse>
auto read_port_map(std::string_view label, std::string_view role, const Declared& declared, Parse&& parse)
    -> std::expected<
        tsl::ordered_map<std::string, typename std::invoke_result_t<Parse&, const std::string&>::value_type>,
        std::string> {
  using PortType = typename std::invoke_result_t<Parse&, const std::string&>::value_type;
  tsl::ordered_map<std::string, PortType> out;
  out.reserve(std::size(declared));
  for (const auto& [name, text] : declared) {
    if (auto checked = check_port_name(label, role, name); !checked) return std::unexpected(std::move(checked).error());
    auto type = parse(text);
    if (!type) return std::unexpected(std::move(type).error());
    out.insert_or_assign(name, std::move(*type));
  }
  return out;
}

}  // namespace zu::core

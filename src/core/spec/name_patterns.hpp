#pragma once
// The name patterns of node declarations, each compiled once per process on first use and matched
// against the whole text.

#include <string_view>

namespace zu::core {

// lower_snake words joined by ".": image.resize
bool is_type_name(std::string_view text);
// one lower_snake word: image_2
bool is_port_name(std::string_view text);
// a tool name with an optional version bound: blender>=4.2
bool is_tool_requirement(std::string_view text);

}  // namespace zu::core

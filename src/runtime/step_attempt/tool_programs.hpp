#pragma once
// How the engine finds the programs a node type declares as tools: the name part of a requirement
// ("blender>=4.2"), the variable that overrides the search ("VELTO_ZU_TOOL_BLENDER"), and the search
// of PATH. Nothing here starts a program: the node runs what the engine found.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"

namespace zu::runtime {

// The text before the first of "<>=!~", trimmed of white space.
std::string tool_requirement_name(std::string_view requirement);
// "VELTO_ZU_TOOL_" and the name upper-cased (full Unicode mapping, root locale), "-" made "_".
std::string tool_override_var(std::string_view name);

// A set, non-empty override decides alone (a regular file, permissions not checked); otherwise the
// first regular file with an execute bit among PATH's non-empty entries. Node hosts run in the
// project folder, so a relative override or PATH entry is made absolute against ours, lexically.
std::optional<std::filesystem::path> find_tool_program(std::string_view name, const core::EnvironmentSource& environment);

}  // namespace zu::runtime

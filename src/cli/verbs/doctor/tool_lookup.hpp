#pragma once
// The programs a project node type declares as tools: the name of a requirement and where the
// program is found.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"

namespace zu::cli {

// The text before the first of "<", ">", "=", "!", "~", trimmed: "blender>=4.2" is "blender".
std::string tool_requirement_name(std::string_view requirement);
// VELTO_ZU_TOOL_ and the name upper-cased, every character but letters and digits made "_".
std::string tool_override_var(std::string_view name);
// The override variable's value when set and not empty; else the first executable regular file of
// that name in a folder of PATH; else none.
std::optional<std::filesystem::path> find_tool_program(std::string_view name, const core::EnvironmentSource& environment);

}  // namespace zu::cli

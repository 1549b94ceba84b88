/*
 * Finds the program behind a tool requirement. A requirement such as "blender>=4.2" is first cut
 * to its bare name; that name gives an override variable, whose non-empty value beats the search
 * through PATH.
 */
#include "cli/verbs/doctor/tool_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace zu::cli {

std::string tool_requirement_name(std::string_view requirement) {
  // With no operator in the text, end is npos and substr takes all of it.
  const auto end = requirement.find_first_of("<>=!~");
  std::string_view name = requirement.substr(0, end);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  return std::string(name);
}

std::string tool_override_var(std::string_view name) {
  std::string out = "VELTO_ZU_TOOL_";
  // Distinct names can share a variable: my-tool and my.tool both give VELTO_ZU_TOOL_MY_TOOL.
  for (char c : name) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    else out.push_back('_');
  }
  return out;
}

std::optional<std::filesystem::path> find_tool_program(std::string_view name, const core::EnvironmentSource& environment) {
  if (auto value = environment.get(tool_override_var(name)); value && !value->empty()) return std::filesystem::path(*value);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const auto path = environment.get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Empty entries, as in "/a::/b", are skipped and not read as the current folder.
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / std::string(name);
      struct stat st;
      // stat follows links, so a link to a program counts; a folder with its execute bit set does
      // not.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zu::cli

#pragma once
// Two preparations of a Codex turn: switches that turn the user's MCP servers off for the child, and
// the call's input pictures placed as numbered files in the child's working folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace zu::providers {

// A configuration name as a key: bare when it is non-empty ASCII letters, digits, "-" and "_", else
// a JSON string.
std::string config_key_text(std::string_view name);

// "mcp_servers.<key>.enabled=false" for every server not already off.
std::expected<std::vector<std::string>, std::string> codex_mcp_switches(const core::JsonValue& servers);

// An input picture: its bytes, or a local file to copy, and its extension ("png").
struct CodexPicture {
  std::variant<std::string, std::filesystem::path> content;
  std::string extension;
};

// Writes "picture-01.<ext>", "picture-02.<ext>", ... into the folder, replacing files of those names,
// and gives their paths; the first failure stops it with the operating system's words.
std::expected<std::vector<std::filesystem::path>, std::string> write_codex_pictures(const std::vector<CodexPicture>& pictures,
                                                                                   const std::filesystem::path& folder);

}  // namespace zu::providers

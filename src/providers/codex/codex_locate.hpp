#pragma once
// Where the user's Codex program is, and the Codex setting of an engine that may make paid calls: the
// program found, or the text that says why Codex cannot be used.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"

namespace zu::providers {

// The Codex program inside the ChatGPT application bundle, looked at last.
inline constexpr std::string_view kCodexBundlePath = "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";

inline constexpr std::string_view kCodexNetworkOff = "Codex was not started: VELTO_ZU_NETWORK is off";
inline constexpr std::string_view kCodexNotInstalled =
    "Codex is not installed: install it with npm install -g @openai/codex and sign in with codex login, or set "
    "VELTO_ZU_TOOL_CODEX";

// VELTO_ZU_TOOL_CODEX when set and not blank (relative values from the working directory; nothing else
// is tried then), else the first `codex` in an absolute PATH entry, else the fallback. A candidate
// must be a regular file (links followed) with an execute bit.
std::optional<std::filesystem::path> locate_codex(const core::EnvironmentSource& environment,
                                                  const std::filesystem::path& fallback);

// The network off: kCodexNetworkOff, and nothing is looked for; otherwise the program or
// kCodexNotInstalled.
std::expected<std::filesystem::path, std::string> codex_setting(bool network,
                                                                const core::EnvironmentSource& environment);

}  // namespace zu::providers

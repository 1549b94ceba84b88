/*
 * Looks for the Codex executable in a fixed order and gives the first candidate that passes one
 * shared stat test. codex_setting is the way in for an engine: it rules on the network switch
 * first, then passes the bundle path to locate_codex as the last resort, and turns an empty result
 * into text for the user.
 */
#include "providers/codex/codex_locate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/text/unicode_space.hpp"

namespace zu::providers {
namespace fs = std::filesystem;

namespace {

// A failed stat, as for a missing file or a dangling link, means not accepted and is not reported
// as an error.
bool accepted(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The value "bin/codex" with working directory /work becomes /work/bin/codex. A leading "~" is not
// expanded.
std::optional<fs::path> from_variable(const std::string& value) {
  fs::path candidate(value);
  if (!value.starts_with('/')) {
    std::error_code failure;
    fs::path cwd = fs::current_path(failure);
    if (failure) return std::nullopt;
    candidate = cwd / candidate;
  }
  if (accepted(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> locate_codex(const core::EnvironmentSource& environment, const fs::path& fallback) {
  // A set variable ends the search even when its file is not accepted, so a mistyped path is never
  // answered with a different Codex.
  if (auto tool = environment.get("VELTO_ZU_TOOL_CODEX"); tool && !core::trim_unicode_space(*tool).empty())
    return from_variable(*tool);
  if (auto path = environment.get("PATH")) {
    std::string_view rest = *path;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries are skipped, so what runs does not depend on the current
      // folder: "/usr/bin::bin" yields only /usr/bin/codex.
      if (entry.starts_with('/')) {
        fs::path candidate = fs::path(std::string(entry)) / "codex";
        if (accepted(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (accepted(fallback)) return fallback;
  return std::nullopt;
}

std::expected<fs::path, std::string> codex_setting(bool network, const core::EnvironmentSource& environment) {
  if (!network) return std::unexpected(std::string(kCodexNetworkOff));
  if (auto found = locate_codex(environment, fs::path(kCodexBundlePath))) return *found;
  return std::unexpected(std::string(kCodexNotInstalled));
}

}  // namespace zu::providers

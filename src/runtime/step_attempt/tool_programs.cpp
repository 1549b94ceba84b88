/*
 * Resolves a tool's bare name to the path of a program. The name yields both the override
 * variable, which is asked first, and the file name looked for in the PATH entries. Cutting a
 * requirement down to that name is a separate step the caller takes beforehand.
 */
#include "runtime/step_attempt/tool_programs.hpp"

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text/unicode_space.hpp"
#include "core/util/path_normalization.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// The working folder's absolute form of a relative path, "." and ".." resolved on the text.
fs::path anchored(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code failure;
  fs::path here = fs::current_path(failure);
  // Without a readable current folder the path goes back as it came, still relative.
  if (failure) return path;
  return core::normalize_lexically(here / path);
}

// Links followed; a status that cannot be read is none.
std::optional<struct stat> status_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::string tool_requirement_name(std::string_view requirement) {
  // Without a bound character `end` is npos and the whole text is taken: "blender>=4.2" gives
  // "blender", "blender" stays as it is.
  std::size_t end = requirement.find_first_of("<>=!~");
  // The bound characters are ASCII, so a byte search never splits a UTF-8 sequence.
  return std::string(core::trim_unicode_space(requirement.substr(0, end)));
}

std::string tool_override_var(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital. "my-tool" ends as "VELTO_ZU_TOOL_MY_TOOL".
  text.toUpper(icu::Locale::getRoot());
  std::string upper;
  text.toUTF8String(upper);
  for (char& c : upper)
    if (c == '-') c = '_';
  return "VELTO_ZU_TOOL_" + upper;
}

std::optional<fs::path> find_tool_program(std::string_view name, const core::EnvironmentSource& environment) {
  if (auto override = environment.get(tool_override_var(name)); override && !override->empty()) {
    fs::path program = anchored(fs::path(*override));
    auto st = status_of(program);
    if (st && S_ISREG(st->st_mode)) return program;
    return std::nullopt;
  }
  auto search = environment.get("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // "/usr/bin::/opt/bin" splits into three entries; the empty middle one is skipped instead of
    // standing for the current folder.
    if (!entry.empty()) {
      fs::path candidate = anchored(fs::path(std::string(entry)) / fs::path(std::string(name)));
      auto st = status_of(candidate);
      if (st && S_ISREG(st->st_mode) && (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return candidate;
    }
    // The last entry has no colon after it, so the loop may end only once that entry was tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zu::runtime

#pragma once
// The lock file `vo.rude` at a project root: the source digest behind each versioned project node
// type, keyed <path>#<attr>@<version>. Planning refuses a versioned type whose source moved on while
// its version stayed; the `lock` verb writes the file.

#include <filesystem>
#include <map>
#include <string>

#include "core/error/error_record.hpp"

namespace zu::core {

// locked key to digest, in byte order of the keys.
using LockMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kLockFileName = "vo.rude";

// The lock of the project at `root`: empty when there is no vo.rude (a missing file, or a link to
// nothing); an I/O failure "vo.rude: <reason>"; the header and schema checks' own refusals.
Result<LockMap> read_lock_file(const std::filesystem::path& root);
// The same, except that a vo.rude whose own status cannot be read (links not followed) is no lock.
Result<LockMap> read_project_lock(const std::filesystem::path& root);
// The text of vo.rude: one comment line, then the zu header and the entries in key order. A key the
// YAML writer cannot write so that it reads back is refused: "vo.rude: <why>", class Document.
Result<std::string> write_lock(const LockMap& lock);

}  // namespace zu::core

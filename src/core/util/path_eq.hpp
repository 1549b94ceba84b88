#pragma once
// Paths compared as sequences of components: the same root and the same names byte for byte, so that
// repeated or trailing separators and "." steps inside a path make no difference ("a//b/", "a/./b" and
// "a/b" are one path; "./a" and "a" are not, nor are "a/../b" and "b").

#include <filesystem>
#include <string>

namespace zu::core {

bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b);

// One text per path under that equality, for ordered and hashed keys: equal exactly when path_eq is.
std::string path_key(const std::filesystem::path& path);

// Whether `path` is `folder` or lies inside it, under the same equality (no file-system access).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace zu::core

#pragma once
// The two ways the program tidies a path: by asking the file system (the real path of the longest
// existing leading part, the rest added as written) and by the text alone ("." and ".." resolved).

#include <filesystem>

namespace zu::core {

// The absolute, real form of a path as far as it exists: relative paths join the working directory,
// the longest existing leading part has its links resolved (a link whose target is missing too), the
// missing rest is added lexically. The empty path stays empty. Never fails.
std::filesystem::path make_absolute(const std::filesystem::path& path);

// "." dropped, ".." removing the component before it; a ".." with nothing to remove (at the start,
// after the root, or after another such "..") is kept. Touches no file.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// Whether `path` begins with `prefix` component by component (so /p/ab does not begin with /p/a).
// Empty components, as a trailing "/" leaves, are not compared.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The components of `path` after those of `prefix`, joined as a relative path; call only when
// path_starts_with holds.
std::filesystem::path path_rest(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace zu::core

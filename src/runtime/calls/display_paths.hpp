#pragma once
// Two small text helpers: how the engine builder shows a path beside a base folder, and the removal of
// backticks from a reader's wording.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zu::runtime {

// The target relative to the base on the text alone: shared leading components dropped, ".." for each
// one left of the base, then the rest of the target, joined by "/"; "." when nothing is left, and the
// target's last component when the two share nothing at all.
std::string shared_root_relative_path(const std::filesystem::path& target, const std::filesystem::path& base);

// With a root, for a path outside the base where both lie under the root: `shared_root_relative_path`. Otherwise
// the path relative to the base through links, or the path as given when that fails.
std::string relative_display_path(const std::filesystem::path& path, const std::filesystem::path& base,
                                  const std::optional<std::filesystem::path>& root);

std::string strip_backticks(std::string_view text);

}  // namespace zu::runtime

#pragma once
// The program's words for a record reader's refusal, which callers put after a lead-in of their own
// ("agent.run: it has no submit"), and the texts of paths in messages. The wording drops every backtick
// of the reader's text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/read_error.hpp"
#include "runtime/paths/work_paths.hpp"

namespace zu::runtime {

// "missing field `x`" becomes "it has no x", "invalid type: integer `5`, expected a string" becomes "it
// holds the number 5 where text belongs", and so on; a position " at line N column M" is cut first and
// a text the rules do not know passes unchanged.
std::string humanize_json_error(std::string_view error);
inline std::string humanize_json_error(const core::ReadError& error) { return humanize_json_error(error.message); }

// The path as seen from the base folder ("a/b.png"), through links to the base too; else the path's
// own text. Bytes that are not UTF-8 show as U+FFFD.
std::string relative_path_text(const std::filesystem::path& path, const std::filesystem::path& base);
// A relative path of two or more components made absolute against the working folder; absolute paths
// and bare names are returned unchanged.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace zu::runtime

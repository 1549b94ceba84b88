#pragma once
// The project's `.env` file, read strictly: only the allowed names count, every problem is one fixed
// message that names the variable (and line), and no message ever holds a value.

#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zu::providers {

// Allowed names found in the file, with their values (unquoted, never empty, free of control
// characters). A plain map of texts: values leave it only into the key tables.
using DotenvEntries = std::map<std::string, std::string, std::less<>>;

// Parses the text of a `.env` file. The first problem ends parsing; nothing partial is returned.
std::expected<DotenvEntries, std::string> parse_dotenv(std::string_view text,
                                                       std::span<const std::string_view> allowed);

// Reads and parses the file at the path. A missing file (or a missing folder on the way) is no
// entries. The path itself must be a regular file, not a link to one; it is opened without blocking,
// so a FIFO swapped in after the check cannot hang the read, and must still be the file first seen.
std::expected<DotenvEntries, std::string> read_dotenv(const std::filesystem::path& path,
                                                      std::span<const std::string_view> allowed);

}  // namespace zu::providers

#pragma once
// Whole-file reads for the store's readers: one open, one size hint, reads until the end.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zu::runtime {

// Follows symbolic links; interrupted reads are repeated.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);
// The same for a path given as text, read without making a path of it.
std::expected<std::string, std::error_code> read_whole_file(const char* path);

}  // namespace zu::runtime

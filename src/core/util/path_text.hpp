#pragma once
// The text of a path for messages and records: its components joined with "/".

#include <filesystem>
#include <string>

namespace zu::core {

// The components joined with "/" (bytes that are not UTF-8 become U+FFFD); empty components and "."
// after the first are dropped, so a/./b//c reads a/b/c and ./a keeps its ".".
std::string posix_path_text(const std::filesystem::path& path);

}  // namespace zu::core

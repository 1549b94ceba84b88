#pragma once
// Putting a new vo.rude in place: the whole text through a temporary file of the process's own name
// beside it, renamed over the old file, so a reader sees the old lock or the new one, never a part.

#include <filesystem>
#include <string_view>

#include "core/error/error_record.hpp"

namespace zu::cli {

// The temporary name: ".vo.rude.<process id>.tmp" in the project root.
std::filesystem::path lock_temp_path(const std::filesystem::path& root);

// Writes `text` as root/vo.rude. On any failure the temporary path is removed (even one that was
// already there, so the next attempt can succeed), the old file is untouched, and the error is
// "vo.rude: <reason>".
core::Result<void> store_lock_file(const std::filesystem::path& root, std::string_view text);

}  // namespace zu::cli

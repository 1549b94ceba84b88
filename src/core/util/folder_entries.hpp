#pragma once
// A folder's entries read straight from the kernel through one buffer, without a directory stream.

#include <dirent.h>

#include <functional>
#include <system_error>

namespace zu::core {

// Hands every entry of an open folder to `each` (its name and d_type as the kernel gave them; "." and
// ".." left out) in the order the kernel gives them. The error of the read that failed, or none; the
// entries before it were handed over. ENOENT, a folder removed while it was read, is returned like any
// other error for the caller to judge. The descriptor's offset moves to the end.
std::error_code for_each_folder_entry(int fd, const std::function<void(const dirent64&)>& each);

}  // namespace zu::core

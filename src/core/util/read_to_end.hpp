#pragma once
// Reading an open file whole: every byte to its end, interrupted reads retried.

#include <expected>
#include <string>
#include <system_error>

namespace zu::core {

// The descriptor's bytes from its offset to its end; the buffer is sized once from the file's size
// when it has one. The descriptor stays open.
std::expected<std::string, std::error_code> read_to_end(int fd);

}  // namespace zu::core

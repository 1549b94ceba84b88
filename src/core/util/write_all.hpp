#pragma once
// Writing bytes whole to an open descriptor: the one write loop, as `read_to_end` is the one read loop.

#include <string_view>
#include <system_error>

namespace zu::core {

// Writes every byte, continuing short writes and repeating interrupted ones; the first failure is the
// operating system's own code. A write that takes nothing of what is left is an I/O error rather than
// a loop that never ends.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace zu::core

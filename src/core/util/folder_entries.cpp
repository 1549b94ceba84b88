/*
 * Walks a folder by refilling one stack buffer with getdents64 until it returns 0.
 */
#include "core/util/folder_entries.hpp"

#include <cerrno>
#include <string_view>

namespace zu::core {

std::error_code for_each_folder_entry(int fd, const std::function<void(const dirent64&)>& each) {
  // The size glibc's directory streams read with.
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (got == 0) return {};
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records vary in length, so d_reclen leads to the next; advancing first lets the skip below
      // use continue.
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The entry lies in the buffer, which the next read overwrites.
      each(*entry);
    }
  }
}

}  // namespace zu::core

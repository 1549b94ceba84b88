#pragma once
// open(2), tried again while a signal interrupts it.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace zu::core {

inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace zu::core

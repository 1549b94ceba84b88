#pragma once
// Whether some process holds a lock on a file, read from the kernel's table of locks rather than by
// taking one: a probe that takes the lock, however briefly, can make the holder-to-be's own attempt
// fail at that moment.

#include <sys/types.h>

#include <optional>

namespace zu::core {

// Whether any process holds a flock(2) lock, shared or exclusive, on the file of that device and inode,
// as /proc/locks lists it; nothing when the table cannot be read whole.
std::optional<bool> flock_held_on(dev_t device, ino_t inode);

}  // namespace zu::core

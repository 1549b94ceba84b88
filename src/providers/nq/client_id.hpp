#pragma once
// The process-unique id of a gateway client: 8 random bytes as 16 lower-case hexadecimal digits,
// from getrandom(2), else /dev/urandom, else a SHA-256 of the time, the process id and a counter.
// The source of each road is an interface, so every road can be taken in a test.

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

namespace zu::providers {

class EntropySource {
 public:
  virtual ~EntropySource() = default;
  // One getrandom(2) call: the bytes written, or minus the errno.
  virtual long random_call(std::span<unsigned char> out) = 0;
  // Fills the whole span from the random device; false when it cannot.
  virtual bool random_device(std::span<unsigned char> out) = 0;
  // Nanoseconds since 1970-01-01, negative when the clock reads earlier.
  virtual std::int64_t wall_nanos() = 0;
  virtual std::int64_t process_id() = 0;
};

// The system's: getrandom(2), /dev/urandom opened close-on-exec, the real-time clock, getpid().
EntropySource& system_entropy();

// The system call is retried while interrupted and while it fills only part of the bytes; any other
// failure turns to the device, then to the digest of "<nanos>:<pid>:<counter>" (the counter is
// process-wide, taken and raised atomically).
std::string draw_client_id(EntropySource& source);

}  // namespace zu::providers

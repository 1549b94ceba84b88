#include "core/util/file_locks.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <string>
#include <string_view>

#include "core/util/open_retrying.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {

namespace {

// A machine with more locks than this has them listed past what the check reads.
constexpr std::size_t kLockTableLimit = std::size_t{8} << 20;

// "maj:min:inode" as the table writes it: the device's two numbers in hexadecimal, the inode in decimal.
bool names_file(std::string_view field, dev_t device, ino_t inode) {
  const auto read = [&](std::string_view text, int base, unsigned long long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
  };
  const std::size_t first = field.find(':');
  const std::size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned long long maj = 0, min = 0, ino = 0;
  return read(field.substr(0, first), 16, maj) && read(field.substr(first + 1, second - first - 1), 16, min) &&
         read(field.substr(second + 1), 10, ino) && maj == ::major(device) && min == ::minor(device) && ino == inode;
}

}  // namespace

std::optional<bool> flock_held_on(dev_t device, ino_t inode) {
  const int fd = open_retrying("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  auto table = read_to_end(fd, kLockTableLimit);
  if (!table || table->size() > kLockTableLimit) return std::nullopt;
  // Each line: "<n>: FLOCK  ADVISORY  WRITE <pid> <maj:min:inode> <start> <end>"; a waiter's line has
  // "->" after its number, and a waiter means a holder of its own line.
  std::string_view rest(*table);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view fields[6];
    std::size_t count = 0;
    for (std::size_t at = 0; at < line.size() && count < 6;) {
      const std::size_t start = line.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      const std::size_t stop = line.find(' ', start);
      fields[count++] = line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
      at = stop == std::string_view::npos ? line.size() : stop;
    }
    if (count < 6 || fields[1] != "FLOCK") continue;
    if (names_file(fields[5], device, inode)) return true;
  }
  return false;
}

}  // namespace zu::core

/*
 * Draws a client id by trying three sources in turn: the system call, the random device, and a
 * digest of time, process id and counter. Each source reports failure by its return value, which
 * lets draw_client_id fall through to the next, and the digest is the last resort. The fallback
 * counter is the only state the draws change here.
 */
#include "providers/nq/client_id.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include <openssl/evp.h>

namespace zu::providers {

namespace {

class SystemEntropy final : public EntropySource {
 public:
  long random_call(std::span<unsigned char> out) override {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    // The errno travels as a negative result, so from_system_call can tell an interruption from
    // other failures without reading errno itself.
    return n < 0 ? -errno : static_cast<long>(n);
  }
  bool random_device(std::span<unsigned char> out) override {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t filled = 0;
    while (filled < out.size()) {
      ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      // End of file and real errors both stop the loop; the size check after the close then
      // reports the short fill.
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return filled == out.size();
  }
  std::int64_t wall_nanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t process_id() override { return ::getpid(); }
};

std::atomic<std::uint64_t> g_fallback_counter{0};

bool from_system_call(EntropySource& source, std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    long n = source.random_call(out.subspan(filled));
    if (n == -EINTR) continue;
    // Zero counts as failure too, since retrying a call that makes no progress could loop forever.
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

void from_digest(EntropySource& source, std::span<unsigned char> out) {
  const std::int64_t nanos = source.wall_nanos();
  const std::string text = std::to_string(nanos < 0 ? 0 : nanos) + ":" + std::to_string(source.process_id()) + ":" +
                           std::to_string(g_fallback_counter.fetch_add(1));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), md, &length, EVP_sha256(), nullptr);
  // SHA-256 gives 32 bytes, so the span must not be longer; the one caller asks for 8.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = md[i];
}

}  // namespace

EntropySource& system_entropy() {
  static SystemEntropy source;
  return source;
}

std::string draw_client_id(EntropySource& source) {
  std::array<unsigned char, 8> bytes{};
  // A source that fails halfway does no harm, as the next one writes the span again from its
  // start.
  if (!from_system_call(source, bytes) && !source.random_device(bytes)) from_digest(source, bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

}  // namespace zu::providers

/*
 * Serves byte ranges of a file or a memory block through one window of at least 64 KiB where that
 * much input remains. FactsSource::read_at does the bounds check, the refill and the recording of
 * the first error; FactsReader adds a position on top and shares the same window. A returned span
 * points into that window, so the next read on the source, or on any reader over it, may
 * invalidate it. Errors go back to the caller at once, and the first one also stays in the source
 * until take_error collects it.
 */
#include "core/facts/source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/error/error_record.hpp"

namespace zu::core {

namespace {

class FactsIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zu.facts"; }
  std::string message(int c) const override {
    switch (static_cast<FactsIoErrc>(c)) {
      case FactsIoErrc::unexpected_end: return "unexpected end of input";
      case FactsIoErrc::invalid_input: return "invalid input";
    }
    return "unknown error";
  }
};

constexpr std::string_view kShorter = "the file got shorter while its facts were read";

FactsIoError shorter() { return {FactsIoErrc::unexpected_end, std::string(kShorter)}; }

// The generic category makes errno values comparable with std::errc.
FactsIoError system_error(int err) {
  std::error_code code(err, std::generic_category());
  return {code, io_error_text(code)};
}

}  // namespace

const std::error_category& facts_io_category() noexcept {
  // Error categories compare by address, so every code has to refer to this one instance.
  static const FactsIoCategory category;
  return category;
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one is taken over, and the source is set
    // to -1 so that its destructor does not close the same descriptor. Without the self check, an
    // object assigned to itself would lose its file.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void OpenFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<OpenFile, std::error_code> OpenFile::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return OpenFile(fd);
}

std::expected<std::uint64_t, std::error_code> OpenFile::seek_end() const {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(end);
}

// The length is taken as given, not measured. A file that later turns out shorter makes read_at
// fail; bytes added beyond the length are not served.
FactsSource FactsSource::over_file(OpenFile file, std::uint64_t length) {
  FactsSource s;
  s.file_ = std::move(file);
  s.over_file_ = true;
  s.total_len_ = length;
  return s;
}

// Keeps just the pointer, so the bytes must outlive the source.
FactsSource FactsSource::over_bytes(std::span<const std::uint8_t> bytes) {
  FactsSource s;
  s.bytes_ = bytes.data();
  s.total_len_ = bytes.size();
  return s;
}

FactsIoError FactsSource::keep_error(FactsIoError e) {
  // The copy is made before e may be moved into first_error_, so the caller gets the full text
  // either way.
  FactsIoError copy{e.code, e.text};
  if (!first_error_) first_error_ = std::move(e);
  return copy;
}

std::optional<FactsIoError> FactsSource::take_error() {
  std::optional<FactsIoError> e = std::move(first_error_);
  // Moving from an optional leaves it engaged, so without the reset keep_error would go on seeing
  // a stored error.
  first_error_.reset();
  return e;
}

std::expected<std::span<const std::uint8_t>, FactsIoError> FactsSource::read_at(std::uint64_t o,
                                                                                std::uint64_t n) {
  // Written as a subtraction because o + n could wrap. With a length of 100, n = 10 and o = 95, 95
  // > 90 fails; passing this test also makes the sum below safe from overflow.
  if (n > total_len_ || o > total_len_ - n) return std::unexpected(keep_error(shorter()));
  if (window_start_ <= o && o + n <= window_start_ + window_.size()) {
    return std::span<const std::uint8_t>(window_.data() + (o - window_start_), n);
  }
  // Reads ahead to a full window, or to n if that is larger, but not past the end. With a length
  // of 100,000, ten bytes at 90,000 fetch 10,000.
  std::uint64_t size = std::min<std::uint64_t>(std::max<std::uint64_t>(n, kWindow), total_len_ - o);
  window_.clear();
  window_.resize(size);
  window_start_ = o;
  ++fetches_;
  if (over_file_) {
    std::uint64_t got = 0;
    while (got < size) {
      // pread takes its own offset, so the descriptor's position, which seek_end moves, does not
      // matter. It may return less than asked, hence the loop.
      ssize_t r = ::pread(file_.fd(), window_.data() + got, size - got, static_cast<off_t>(o + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        // An emptied window keeps a partly filled buffer from being served as a hit later.
        window_.clear();
        return std::unexpected(keep_error(system_error(err)));
      }
      if (r == 0) {
        window_.clear();
        return std::unexpected(keep_error(shorter()));
      }
      got += static_cast<std::uint64_t>(r);
    }
  } else {
    if (size > 0) std::memcpy(window_.data(), bytes_ + o, size);
  }
  bytes_fetched_ += size;
  return std::span<const std::uint8_t>(window_.data(), n);
}

std::expected<std::uint8_t, FactsIoError> FactsSource::read_u8(std::uint64_t offset) {
  auto v = read_at(offset, 1);
  if (!v) return std::unexpected(std::move(v).error());
  return (*v)[0];
}

FactsReader FactsSource::reader(std::uint64_t start, std::uint64_t end) {
  return FactsReader(*this, start, end);
}

// Returns whatever part of the window lies at the position, even if short, and refills when the
// position is outside it. Callers must therefore loop, and take an empty span as the end.
std::expected<std::span<const std::uint8_t>, FactsIoError> FactsReader::fill_buf() {
  if (pos_ >= end_) return std::span<const std::uint8_t>();
  std::uint64_t limit = std::min<std::uint64_t>(end_ - pos_, FactsSource::kWindow);
  FactsSource& s = *source_;
  std::uint64_t wend = s.window_start_ + s.window_.size();
  if (s.window_start_ <= pos_ && pos_ < wend) {
    std::uint64_t n = std::min(limit, wend - pos_);
    return std::span<const std::uint8_t>(s.window_.data() + (pos_ - s.window_start_), n);
  }
  if (pos_ < s.total_len_) limit = std::min(limit, s.total_len_ - pos_);
  return s.read_at(pos_, limit);
}

void FactsReader::consume(std::uint64_t k) noexcept {
  // Stops at the end: at 90 of 100, consuming 20 gives 100. A position already moved past the end
  // by a seek stays where it is.
  pos_ = (k > end_ - std::min(pos_, end_)) ? std::max(pos_, end_) : pos_ + k;
}

std::expected<std::size_t, FactsIoError> FactsReader::read(std::span<std::uint8_t> buffer) {
  auto view = fill_buf();
  if (!view) return std::unexpected(std::move(view).error());
  std::size_t n = std::min(view->size(), buffer.size());
  if (n > 0) std::memcpy(buffer.data(), view->data(), n);
  consume(n);
  return n;
}

// Saturates instead of wrapping. A position past the end is allowed, and fill_buf then returns an
// empty span.
void FactsReader::seek_from_start(std::uint64_t offset) noexcept {
  pos_ = offset > std::numeric_limits<std::uint64_t>::max() - start_
             ? std::numeric_limits<std::uint64_t>::max()
             : start_ + offset;
}

std::expected<void, FactsIoError> FactsReader::seek_relative(std::int64_t amount) {
  std::uint64_t rel = pos_ - start_;
  std::uint64_t next;
  if (amount < 0) {
    // Negating the smallest int64 directly would overflow. Adding 1 first gives 2^63 - 1 after
    // negation, and the last 1 is added in unsigned arithmetic.
    std::uint64_t back = static_cast<std::uint64_t>(-(amount + 1)) + 1;
    if (back > rel)
      return std::unexpected(FactsIoError{FactsIoErrc::invalid_input, "a seek before the start"});
    next = rel - back;
  } else {
    std::uint64_t fwd = static_cast<std::uint64_t>(amount);
    if (fwd > std::numeric_limits<std::uint64_t>::max() - rel)
      return std::unexpected(FactsIoError{FactsIoErrc::invalid_input, "a seek before the start"});
    next = rel + fwd;
  }
  seek_from_start(next);
  return {};
}

}  // namespace zu::core

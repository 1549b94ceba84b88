#pragma once
// The byte source every facts reader reads through: an open file or bytes in memory, of a length fixed
// when it is made, read through a window cache, keeping the first I/O error it met.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace zu::core {

// The two kinds of I/O error the source makes itself; every other one is the system's.
enum class FactsIoErrc { unexpected_end = 1, invalid_input = 2 };
const std::error_category& facts_io_category() noexcept;
inline std::error_code make_error_code(FactsIoErrc e) noexcept {
  return {static_cast<int>(e), facts_io_category()};
}

// An I/O error as a facts reader reports it: its kind and its display text.
struct FactsIoError {
  std::error_code code;
  std::string text;
};

// An open file descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }

  static std::expected<OpenFile, std::error_code> open_read(const std::filesystem::path& path);
  // The file's length, by seeking to its end.
  std::expected<std::uint64_t, std::error_code> seek_end() const;
  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

class FactsReader;

class FactsSource {
 public:
  static constexpr std::uint64_t kWindow = 65536;

  static FactsSource over_file(OpenFile file, std::uint64_t length);
  static FactsSource over_bytes(std::span<const std::uint8_t> bytes);

  std::uint64_t total_len() const noexcept { return total_len_; }

  // The n input bytes at offset, valid until the next call on the source; a read past the length
  // fails with "the file got shorter while its facts were read".
  std::expected<std::span<const std::uint8_t>, FactsIoError> read_at(std::uint64_t offset, std::uint64_t n);
  std::expected<std::uint8_t, FactsIoError> read_u8(std::uint64_t offset);

  // Stores the error when none is stored yet; returns a copy with its kind and text.
  FactsIoError keep_error(FactsIoError e);
  std::optional<FactsIoError> take_error();

  // A sequential reader over [start, end); end never passes total_len().
  FactsReader reader(std::uint64_t start, std::uint64_t end);

  // What the storage was asked for: bytes copied into the window, and the number of refills.
  std::uint64_t bytes_fetched() const noexcept { return bytes_fetched_; }
  std::uint64_t fetches() const noexcept { return fetches_; }

 private:
  friend class FactsReader;
  FactsSource() = default;

  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t total_len_ = 0;
  OpenFile file_;
  const std::uint8_t* bytes_ = nullptr;
  bool over_file_ = false;
  std::optional<FactsIoError> first_error_;
  std::uint64_t bytes_fetched_ = 0;
  std::uint64_t fetches_ = 0;
};

// A stretch of a source as a buffered, seekable byte stream; what the picture decoders are fed.
class FactsReader {
 public:
  FactsReader(FactsSource& source, std::uint64_t start, std::uint64_t end) noexcept
      : source_(&source), start_(start), end_(end), pos_(start) {}

  // The next bytes without consuming them (at most 64 KiB; empty at the end).
  std::expected<std::span<const std::uint8_t>, FactsIoError> fill_buf();
  void consume(std::uint64_t k) noexcept;
  std::expected<std::size_t, FactsIoError> read(std::span<std::uint8_t> buffer);
  void seek_from_start(std::uint64_t offset) noexcept;
  // Fails with "a seek before the start" when the position would leave [0, 2^64).
  std::expected<void, FactsIoError> seek_relative(std::int64_t amount);
  std::uint64_t position() const noexcept { return pos_ - start_; }
  std::uint64_t length() const noexcept { return end_ - start_; }
  FactsSource& source() noexcept { return *source_; }

 private:
  FactsSource* source_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t pos_;
};

}  // namespace zu::core

template <>
struct std::is_error_code_enum<zu::core::FactsIoErrc> : std::true_type {};

#pragma once
// An answer's file kept in an unnamed file instead of memory (a downloaded clip or model): written once
// by the download, read-only afterwards, shared by every copy of its answer and gone with the last.
// Its bytes are read through a private read-only mapping, so a check touches only the pages it reads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/util/unique_fd.hpp"

namespace zu::runtime {

class SpooledFile {
 public:
  SpooledFile(core::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  int fd() const noexcept { return fd_.get(); }
  std::uint64_t size() const noexcept { return size_; }

 private:
  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Bytes to read: borrowed memory, or a read-only mapping of a spooled file that ends with the view.
class BytesView {
 public:
  static BytesView borrowed(std::string_view bytes) { return BytesView(bytes, false); }
  // The whole file mapped read-only; the operating system's words when it cannot be.
  static std::expected<BytesView, std::string> map(const SpooledFile& file);

  BytesView(BytesView&& other) noexcept;
  BytesView& operator=(BytesView&& other) noexcept;
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;
  ~BytesView();

  std::string_view bytes() const noexcept { return bytes_; }

 private:
  BytesView(std::string_view bytes, bool mapped) : bytes_(bytes), mapped_(mapped) {}
  void unmap() noexcept;
  std::string_view bytes_;
  bool mapped_ = false;
};

}  // namespace zu::runtime

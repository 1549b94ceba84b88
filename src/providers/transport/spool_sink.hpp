#pragma once
// A body sink that spools an answer to an unnamed file, so a large clip or model is never held in
// memory whole; the file disappears with its last descriptor. The transport checks the answer's cap
// before it hands over each piece.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/unique_fd.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {

class SpoolFileSink final : public BodySink {
 public:
  // An anonymous file in the folder (O_TMPFILE), or, where the file system has none, a temporary name
  // removed at once; the folder is made when it is missing. Fails with the operating system's words.
  static std::expected<std::shared_ptr<SpoolFileSink>, std::string> create(const std::string& folder);

  bool write(std::string_view bytes) override;
  std::uint64_t size() const { return size_; }
  // Reads the whole spool back (tests, small answers).
  std::expected<std::string, std::string> read_all() const;
  int fd() const { return fd_.get(); }
  // Hands the file over once the send has ended; the sink writes nothing more.
  core::UniqueFd release() { return std::move(fd_); }

 private:
  explicit SpoolFileSink(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace zu::providers

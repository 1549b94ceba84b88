#pragma once
// A body sink that spools an answer to an unlinked file, so a large clip or model is never held in
// memory whole; the file disappears with its last descriptor.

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
  // An anonymous file in the folder (O_TMPFILE); fails with the operating system's words.
  static std::expected<std::shared_ptr<SpoolFileSink>, std::string> create(const std::string& folder);

  bool write(std::string_view bytes) override;
  std::uint64_t size() const { return size_; }
  // Reads the whole spool back (tests, small answers).
  std::expected<std::string, std::string> read_all() const;
  int fd() const { return fd_.get(); }

 private:
  explicit SpoolFileSink(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace zu::providers

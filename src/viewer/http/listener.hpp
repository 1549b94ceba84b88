#pragma once
// A listening TCP socket on 127.0.0.1, made close-on-exec from the start and never shared with another
// process's listener (SO_REUSEADDR only, never SO_REUSEPORT).

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "core/util/unique_fd.hpp"

namespace zu::viewer {

// Which step of making the listener failed; the error keeps the operating system's errno so the caller
// can word "in use" or "not permitted" itself.
enum class ListenStep : std::uint8_t { Socket, Bind, Listen, LocalAddress };

struct ListenFailure {
  ListenStep step;
  std::error_code error;
};

class LoopbackListener {
 public:
  // Port 0 lets the system choose; the real port is read back. The queue has room for the clients a
  // flood keeps waiting (the system holds it to its own maximum, 4096 by default): a client that finds
  // it full is dropped and tries again only a second later.
  static std::expected<LoopbackListener, ListenFailure> bind(std::uint16_t port, int backlog = 4096);

  LoopbackListener(LoopbackListener&&) noexcept = default;
  LoopbackListener& operator=(LoopbackListener&&) noexcept = default;

  int fd() const noexcept { return fd_.get(); }
  std::uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:" and the decimal port: the bound authority requests must name.
  std::string authority() const;
  // "http://" + authority + "/".
  std::string url() const;
  // Hands the descriptor to the server, which owns it from then on.
  core::UniqueFd release() && { return std::move(fd_); }

 private:
  LoopbackListener(core::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  core::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace zu::viewer

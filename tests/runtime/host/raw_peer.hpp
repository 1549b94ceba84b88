#pragma once
// The far end of a host connection as raw bytes: a test (or a thread of its own) reads the frames the
// engine wrote and writes whatever bytes a scripted host would, over pipe2 pipes or a socketpair.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/host/frame.hpp"
#include "runtime/host/host_stream.hpp"

namespace zu::runtime::testing {

// Makes writes to a pipe whose reader is gone fail instead of ending the test binary.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

enum class Transport { Pipes, Socket };

class RawPeer {
 public:
  // The engine's streams and the peer that faces them.
  static std::pair<HostStreams, RawPeer> open(Transport transport) {
    RawPeer peer;
    if (transport == Transport::Pipes) {
      int to_engine[2], to_peer[2];
      EXPECT_EQ(::pipe2(to_engine, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
      peer.in_.reset(to_peer[0]);
      peer.out_.reset(to_engine[1]);
      return {pipe_streams(core::UniqueFd(to_engine[0]), core::UniqueFd(to_peer[1])), std::move(peer)};
    }
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    core::UniqueFd engine(pair[0]);
    peer.in_.reset(pair[1]);
    peer.out_.reset(::fcntl(pair[1], F_DUPFD_CLOEXEC, 3));
    peer.socket_ = true;
    auto streams = socket_streams(engine.get());
    EXPECT_TRUE(streams.has_value());
    return {std::move(*streams), std::move(peer)};
  }

  // The next frame body the engine wrote; none at the end of the stream, a fault, or after `patience`.
  std::optional<std::string> read_body(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    for (;;) {
      std::string_view rest = pending_;
      FrameStep step = decoder_.decode(rest);
      pending_.erase(0, pending_.size() - rest.size());
      if (auto* body = std::get_if<std::string>(&step)) return std::move(*body);
      if (std::holds_alternative<FrameError>(step)) return std::nullopt;
      if (!fill(patience)) return std::nullopt;
    }
  }
  std::optional<core::JsonValue> read_json() {
    auto body = read_body();
    if (!body) return std::nullopt;
    auto v = core::parse_json(*body);
    EXPECT_TRUE(v.has_value()) << *body;
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  // Whether the engine has ended its writing side (nothing more arrives before the end).
  bool reads_end(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    return pending_.empty() && !fill(patience) && eof_;
  }
  // Whether nothing at all arrives within `quiet`.
  bool stays_silent(std::chrono::milliseconds quiet) {
    if (!pending_.empty()) return false;
    pollfd p{in_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(out_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "errno " << errno;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view body) {
    std::string frame;
    encode_frame(frame, body);
    write(frame);
  }
  // Ends what the peer writes: the engine reads the end of the stream.
  void close_output() {
    if (socket_) ::shutdown(out_.get(), SHUT_WR);
    out_.reset();
  }
  // Ends what the peer reads: the engine's next write finds nobody reading.
  void close_input() {
    if (socket_) ::shutdown(in_.get(), SHUT_RD);
    in_.reset();
  }

 private:
  bool fill(std::chrono::milliseconds patience) {
    if (!in_) return false;
    pollfd p{in_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(in_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  core::UniqueFd in_;
  core::UniqueFd out_;
  bool socket_ = false;
  bool eof_ = false;
  FrameDecoder decoder_;
  std::string pending_;
};

}  // namespace zu::runtime::testing

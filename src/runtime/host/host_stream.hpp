#pragma once
// The byte streams a host connection runs on: a child's pipes, or a connected socket split into a
// reading and a writing copy of its descriptor, so that ending one direction never closes the other.
// `HostStream` is one direction as an Asio stream (a pipe end as a stream descriptor, a socket copy as
// a local stream socket, whose sends never raise SIGPIPE).

#include <cstddef>
#include <expected>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/util/unique_fd.hpp"

namespace zu::runtime {

struct HostStreams {
  core::UniqueFd read;   // the host's standard output, or the socket's reading copy
  core::UniqueFd write;  // its standard input, or the socket's writing copy
  bool socket = false;
};

HostStreams pipe_streams(core::UniqueFd host_output, core::UniqueFd host_input);
// Two close-on-exec copies of a connected socket, numbered 3 or above; the caller keeps the original.
std::expected<HostStreams, std::error_code> socket_streams(int socket_fd);

class HostStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  HostStream(const executor_type& executor, core::UniqueFd fd, bool socket);
  HostStream(HostStream&&) noexcept = default;

  executor_type get_executor() { return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_); }

  template <class Buffers, class Token>
  decltype(auto) async_read_some(const Buffers& buffers, Token&& token) {
    return std::visit([&](auto& s) -> decltype(auto) { return s.async_read_some(buffers, std::forward<Token>(token)); },
                      stream_);
  }
  template <class Buffers, class Token>
  decltype(auto) async_write_some(const Buffers& buffers, Token&& token) {
    return std::visit([&](auto& s) -> decltype(auto) { return s.async_write_some(buffers, std::forward<Token>(token)); },
                      stream_);
  }

  // Ends the writing direction of a socket (a pipe needs only its close); failures are dropped.
  void shutdown_send() noexcept;
  void cancel() noexcept;

 private:
  std::variant<boost::asio::posix::stream_descriptor, boost::asio::local::stream_protocol::socket> stream_;
};

}  // namespace zu::runtime

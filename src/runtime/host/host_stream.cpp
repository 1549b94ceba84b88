/*
 * Turns descriptors into the Asio streams a connection reads and writes. pipe_streams and
 * socket_streams pair up the two directions, and each HostStream then takes over one descriptor,
 * with the socket mark choosing the Asio type behind it.
 */
#include "runtime/host/host_stream.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zu::runtime {

namespace {

using Descriptor = boost::asio::posix::stream_descriptor;
using Socket = boost::asio::local::stream_protocol::socket;

std::variant<Descriptor, Socket> make_stream(const boost::asio::any_io_executor& executor, core::UniqueFd fd,
                                             bool socket) {
  if (!socket) return Descriptor(executor, fd.release());
  Socket s(executor);
  boost::system::error_code e;
  // Ownership leaves the UniqueFd here, so one of the two Asio objects below has to take raw or it
  // leaks.
  int raw = fd.release();
  s.assign(boost::asio::local::stream_protocol(), raw, e);
  // A descriptor the socket type refuses still works as a stream; only the half-close is lost.
  if (e) return Descriptor(executor, raw);
  return s;
}

}  // namespace

HostStreams pipe_streams(core::UniqueFd host_output, core::UniqueFd host_input) {
  return HostStreams{std::move(host_output), std::move(host_input), false};
}

std::expected<HostStreams, std::error_code> socket_streams(int socket_fd) {
  // The 3 is the lowest number allowed, so a copy cannot land on 0, 1 or 2 even when one of those
  // is closed.
  core::UniqueFd reading(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 3));
  if (!reading) return std::unexpected(std::error_code(errno, std::system_category()));
  core::UniqueFd writing(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 3));
  if (!writing) return std::unexpected(std::error_code(errno, std::system_category()));
  return HostStreams{std::move(reading), std::move(writing), true};
}

HostStream::HostStream(const executor_type& executor, core::UniqueFd fd, bool socket)
    : stream_(make_stream(executor, std::move(fd), socket)) {}

void HostStream::shutdown_send() noexcept {
  // Both copies refer to one socket, so closing the writing copy alone would not show the peer an
  // end of input while the reading copy is open.
  if (auto* s = std::get_if<Socket>(&stream_)) {
    boost::system::error_code e;
    s->shutdown(Socket::shutdown_send, e);
  }
}

void HostStream::cancel() noexcept {
  boost::system::error_code e;
  std::visit([&](auto& s) { s.cancel(e); }, stream_);
}

}  // namespace zu::runtime

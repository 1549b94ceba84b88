/*
 * Opens a non-blocking TCP socket on the loopback address and reads back the port it was given,
 * from which the authority and url texts are built. A step that fails returns at once with its
 * errno, and the UniqueFd closes the half-made socket.
 */
#include "viewer/http/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace zu::viewer {

namespace {
// Call it straight after the failing call: errno is copied while the caller's descriptor is still
// open, so closing that descriptor cannot overwrite it.
std::unexpected<ListenFailure> failure(ListenStep step) {
  return std::unexpected(ListenFailure{step, std::error_code(errno, std::system_category())});
}
}  // namespace

std::expected<LoopbackListener, ListenFailure> LoopbackListener::bind(std::uint16_t port, int backlog) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure(ListenStep::Socket);
  int one = 1;
  // Lets a restarted viewer bind a fixed port while connections of the previous one linger in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failure(ListenStep::Socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failure(ListenStep::Bind);
  if (::listen(fd.get(), backlog) != 0) return failure(ListenStep::Listen);
  // When port is 0 the system picks the number during bind, so it must be asked for; sin_port
  // comes in network byte order.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return failure(ListenStep::LocalAddress);
  return LoopbackListener(std::move(fd), ntohs(bound.sin_port));
}

std::string LoopbackListener::authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackListener::url() const { return "http://" + authority() + "/"; }

}  // namespace zu::viewer

/*
 * Finds out whether a project's service runs and turns the finding into a status document or a
 * printed line. probe_service asks in a fixed order: the lock, the descriptor file, one HTTP
 * request made from the descriptor's port and token, and last a comparison of the answer with the
 * descriptor. A stage that fails ends the probe with a state, not an error. service_request
 * connects, sends, reads to the end of the connection and parses, on a socket that serves this one
 * request. The print functions format the document and write it straight to descriptor 1.
 */
#include "viewer/service/service_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "core/json/utf8.hpp"
#include "core/record/codec.hpp"
#include "core/util/unique_fd.hpp"
#include "viewer/http/owner_gate.hpp"

namespace zu::viewer {

namespace {

using Clock = std::chrono::steady_clock;

// The default argument reads errno at the moment of the call, so nothing that may change errno can
// stand between the failed system call and this one.
std::unexpected<IoError> os_failure(int e = errno) { return std::unexpected(IoError::os_errno(e)); }
std::unexpected<IoError> refusal(std::string_view message) { return std::unexpected(IoError::other(std::string(message))); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whole milliseconds left, rounded up so a sliver of time still waits instead of spinning.
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives a negative count, which poll would take as waiting for ever;
  // clamped to 0 it returns at once. The upper bound keeps the value inside an int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for the events; 0 when the time ran out, with errno the platform's time-out of a socket read.
int wait_for(int fd, short events, int millis) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, millis);
  } while (rc < 0 && errno == EINTR);
  // poll does not set errno when time runs out. Setting it here lets read_response report a
  // time-out and a real failure with the same os_failure call.
  if (rc == 0) errno = EWOULDBLOCK;
  return rc;
}

// Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A time
// of 0 would switch the socket's time-out off instead of making it immediate.
IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_failure();
  return {};
}

IoResult<core::UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking at first, so connect returns at once and the wait in poll can be held to the
  // time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_failure();
  core::UniqueFd sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // With either of these errors the connection attempt goes on in the kernel, and poll reports
    // its end. Others, such as a refusal for a port nobody listens on, are final.
    if (errno != EINPROGRESS && errno != EINTR) return os_failure();
    const auto deadline = Clock::now() + timeout;
    int rc = wait_for(fd, POLLOUT, millis_left(deadline));
    if (rc < 0) return os_failure();
    if (rc == 0) return os_failure(ETIMEDOUT);
    // A writable socket only says that the attempt has ended, since a refused one wakes poll too.
    // SO_ERROR holds the outcome, 0 for connected.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return os_failure();
    if (error != 0) return os_failure(error);
  }
  // Blocking from here on: the time-outs bound every call.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure();
  return sock;
}

IoResult<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection the service has closed into an EPIPE error; without it
    // SIGPIPE would by default end the process. send may also take only part of the bytes, hence
    // the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::string> read_response(int fd, const ServiceClientLimits& limits) {
  // One deadline covers all reads, so a service that sends a byte now and then cannot stretch the
  // wait.
  const auto deadline = Clock::now() + limits.response;
  std::string response;
  std::string buffer(limits.read_size, '\0');
  for (;;) {
    if (Clock::now() >= deadline) return refusal(kResponseTimedOut);
    int rc = wait_for(fd, POLLIN, millis_left(deadline));
    if (rc <= 0) return os_failure();  // the read's own time-out
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    // The end of the connection is the end of the response. This relies on the "Connection: close"
    // in the request; a Content-Length in the answer is not looked at.
    if (n == 0) return response;
    response.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each piece, so with the default limits at most 65536 + 4096 = 69632 bytes are
    // ever held. A response of exactly the limit passes.
    if (response.size() > limits.largest_response) return refusal(kResponseTooLarge);
  }
}

// Only the head is lowered, so the needle must already be in lower case. Header names may come in
// any case.
bool contains_lower(std::string_view head, std::string_view needle) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(needle) != std::string::npos;
}

}  // namespace

std::string service_request_text(std::string_view method, std::string_view path, std::uint16_t port,
                                 std::string_view token) {
  std::string text;
  text.reserve(160);
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  text.append("Authorization: Bearer ").append(token).append("\r\n");
  text.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  return text;
}

IoResult<core::JsonValue> service_request(const core::JsonValue& descriptor, std::string_view method,
                                          std::string_view path, const ServiceClientLimits& limits) {
  const core::JsonValue* port = descriptor.find("port");
  // The range is checked on the 64-bit value, before the cast below: 65616 would otherwise wrap
  // round to port 80.
  if (!port || !port->is_u64() || port->as_u64() == 0 || port->as_u64() > 65535) return refusal(kInvalidPort);
  const core::JsonValue* token = descriptor.find("token");
  // The token is pasted into a header line, so letting through hex digits alone also keeps spaces
  // and line breaks from the file out of the request.
  if (!token || !token->is_text() || token->as_text().size() != 64 ||
      !std::all_of(token->as_text().begin(), token->as_text().end(), is_hex))
    return refusal(kInvalidCredential);
  const auto p = static_cast<std::uint16_t>(port->as_u64());

  auto sock = connect_loopback(p, limits.connect);
  if (!sock) return std::unexpected(std::move(sock).error());
  const int fd = sock->get();
  // The socket blocks by now, so both time-outs must be in place before the first send. They hold
  // for each call, not for the sum of them.
  if (auto set = set_timeout(fd, SO_RCVTIMEO, limits.send); !set) return std::unexpected(set.error());
  if (auto set = set_timeout(fd, SO_SNDTIMEO, limits.send); !set) return std::unexpected(set.error());
  if (auto sent = send_all(fd, service_request_text(method, path, p, token->as_text())); !sent)
    return std::unexpected(sent.error());

  auto response = read_response(fd, limits);
  if (!response) return std::unexpected(std::move(response).error());
  // Covers head and body together, before either is looked into.
  if (!core::is_utf8(*response)) return std::unexpected(IoError::invalid_data(std::string(kResponseNotUtf8)));
  const std::size_t split = response->find("\r\n\r\n");
  if (split == std::string::npos) return refusal(kInvalidResponse);
  std::string_view head(response->data(), split);
  // The prefix is 13 bytes long and ends with the space after the code. Any other status, such as
  // the 401 for a wrong token, ends here.
  if (head.size() < 13 || !head.starts_with("HTTP/1.1 200 ")) return refusal(kNotAccepted);
  // Bodies are read only as the bytes up to the end of the connection.
  if (contains_lower(head, "transfer-encoding:")) return refusal(kNotAccepted);
  // 1.0 is not the protocol version 1: written floats stay floats.
  core::JsonParseOptions options;
  options.written_floats_stay_floats = true;
  auto body = core::parse_json(std::string_view(*response).substr(split + 4), options);
  if (!body) return std::unexpected(IoError::invalid_data(std::move(body).error().message));
  // Any JSON value parses, an array or a number too, but callers look members up by name and need
  // an object.
  if (!body->is_object()) return std::unexpected(IoError::invalid_data("line 1: expected a JSON object"));
  return std::move(*body);
}

namespace {

// Used for writing only. A running service's answer stays raw JSON and is compared member by
// member, so a member not listed here still reaches the printed document.
constexpr auto kStatus = core::record<ServiceStatus>(
    "struct ServiceStatus", core::RecordForm::ObjectOnly, core::UnknownMembers::Skip,
    core::tag_member("kind", kStatusKind), core::member<&ServiceStatus::state>("state", core::TextCodec{}),
    core::member<&ServiceStatus::protocol_version>("protocol_version", core::U64Codec{}),
    core::member<&ServiceStatus::project_id>("project_id", core::TextCodec{}),
    core::member<&ServiceStatus::instance_id>("instance_id", core::nullable(core::TextCodec{})),
    core::member<&ServiceStatus::pid>("pid", core::nullable(core::I64Codec{})),
    core::member<&ServiceStatus::url>("url", core::nullable(core::TextCodec{})));

}  // namespace

core::JsonValue service_status_value(const ServiceStatus& status) { return kStatus.put(status); }

core::JsonValue service_status_document(std::string_view project_id, std::string_view state) {
  return service_status_value(ServiceStatus{.state = std::string(state), .project_id = std::string(project_id)});
}

namespace {

// Lives as long as the program, so member_or_null can hand out a reference even for a member that
// is absent.
const core::JsonValue kNull;

const core::JsonValue& member_or_null(const core::JsonValue& object, std::string_view key) {
  const core::JsonValue* v = object.find(key);
  return v ? *v : kNull;
}

bool is_text_equal(const core::JsonValue* v, std::string_view text) { return v && v->is_text() && v->as_text() == text; }

// The checks in their order; the first that fails makes the service incompatible.
bool consistent(const core::JsonValue& answer, const core::JsonValue& descriptor, std::string_view project_id) {
  if (!is_text_equal(answer.find("kind"), kStatusKind)) return false;
  const core::JsonValue* version = answer.find("protocol_version");
  if (!version || !version->is_u64() || version->as_u64() != 1) return false;
  if (!is_text_equal(answer.find("project_id"), project_id)) return false;
  // The instance and the pid tie the answer to the process that wrote the descriptor; another
  // service that has since taken the port differs here. An absent member compares as null.
  if (!(member_or_null(answer, "instance_id") == member_or_null(descriptor, "instance_id"))) return false;
  if (!(member_or_null(answer, "pid") == member_or_null(descriptor, "pid"))) return false;
  std::string url = "http://127.0.0.1:";
  core::write_compact(url, member_or_null(descriptor, "port"));
  url += "/";
  if (!is_text_equal(answer.find("url"), url)) return false;
  return is_text_equal(answer.find("state"), "running");
}

}  // namespace

std::optional<std::string> service_secret(const LocalProject& project) {
  auto secret = read_page_secret(project.service_dir);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

core::JsonValue probe_service(const LocalProject& project) {
  // The lock comes first: when it is free no service runs, and a descriptor left behind by an
  // ended one is neither read nor contacted.
  auto held = service_lock_held(project.service_dir);
  if (!held) return service_status_document(project.project_id, "unavailable");
  if (*held == ServiceLock::Free) return service_status_document(project.project_id, "stopped");
  auto descriptor = read_service_state_file(project.service_dir / kDescriptorFile);
  if (!descriptor) return service_status_document(project.project_id, "unavailable");
  auto answer = service_request(*descriptor, "GET", "/api/service");
  if (!answer) return service_status_document(project.project_id, "unavailable");
  // "incompatible" means that a well-formed 200 answer came but disagreed with the descriptor or
  // the project; having no usable answer at all is "unavailable".
  if (!consistent(*answer, *descriptor, project.project_id))
    return service_status_document(project.project_id, "incompatible");
  return std::move(*answer);
}

namespace {

core::Result<void> print_text(const std::string& line) {
  std::fflush(stdout);  // whatever the stream still holds goes first
  std::string_view rest = line;
  while (!rest.empty()) {
    // Written past the stdio buffer, so a closed pipe or a full disk shows up here with its errno.
    // A partial write goes on with the rest.
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::io_error_with_path("service output", {errno, std::system_category()}));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool held_without_answer(const LocalProject& project, const core::JsonValue& status) {
  if (!is_text_equal(status.find("state"), "unavailable")) return false;
  // The status does not tell which stage of the probe failed, so the lock is asked again. If it
  // cannot be examined, or has been released meanwhile, the plain "unavailable" stands.
  auto held = service_lock_held(project.service_dir);
  return held && *held == ServiceLock::Held;
}

core::Result<void> print_probed_state(const LocalProject& project, const core::JsonValue& status, bool json,
                                      std::string_view secret) {
  if (json || !held_without_answer(project, status)) return print_service_state(status, json, secret);
  return print_text(std::string(kNotAnswering) + "\n");
}

std::string service_state_text(const core::JsonValue& status, bool json, std::string_view secret) {
  std::string line;
  if (json) {
    line = core::compact_json(status);
  } else if (is_text_equal(status.find("state"), "running")) {
    const core::JsonValue* url = status.find("url");
    // A secret makes this the address to open, without one the bare url is printed. If the url is
    // missing or not text, the line stays empty and only the line feed goes out.
    if (url && url->is_text()) line = secret.empty() ? url->as_text() : owner_url(url->as_text(), secret);
  } else {
    const core::JsonValue* state = status.find("state");
    line = "ZU service: " + (state && state->is_text() ? state->as_text() : std::string("unavailable"));
  }
  line += '\n';
  return line;
}

core::Result<void> print_service_state(const core::JsonValue& status, bool json, std::string_view secret) {
  return print_text(service_state_text(status, json, secret));
}

}  // namespace zu::viewer

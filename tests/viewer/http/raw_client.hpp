#pragma once
// A blocking loopback client that writes raw bytes and reads raw answers, for tests that must send what
// no well-behaved client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zu::viewer::testing {

struct RawAnswer {
  int status = 0;
  std::string head;                              // status line and fields as received
  std::multimap<std::string, std::string> fields;  // names in lower case
  std::string body;

  // The name has to be given in lower case, as the names are stored. No value means the field is
  // absent, which differs from a field that is present and empty.
  std::optional<std::string> field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

// Owns its descriptor: it cannot be copied, and a move leaves -1 behind so that one object closes
// it. A failed connect does not throw; ask connected() where it matters.
class RawClient {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer before connecting.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to come before connect, because the window the client offers in the TCP handshake
    // depends on the buffer size.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), connected_(o.connected_), pending_(std::move(o.pending_)) { o.fd_ = -1; }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test process. send may take part of the bytes, hence the loop.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one answer; with head_only the body is not awaited (answers to HEAD).
  std::optional<RawAnswer> read_answer(bool head_only = false, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // One deadline covers head and body together, so a server that sends slowly cannot extend the
    // limit with each piece.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    RawAnswer a;
    // Keeps the line break of the last field, so the loop below finds one at the end of every
    // line. For "HTTP/1.1 200 OK", "A: b" and the blank line, end is 21, the head is 23 characters
    // long, and 25 leave the buffer.
    a.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    auto line_end = a.head.find("\r\n");
    std::string status_line = a.head.substr(0, line_end);
    // 9 characters of version and blank plus 3 digits make 12; a shorter line would leave no full
    // status to read.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    a.status = std::stoi(status_line.substr(9, 3));
    for (std::size_t p = line_end + 2; p < a.head.size();) {
      auto e = a.head.find("\r\n", p);
      std::string line = a.head.substr(p, e - p);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.fields.emplace(name, value);
      p = e + 2;
    }
    std::size_t length = 0;
    if (auto l = a.field("content-length")) length = std::stoull(*l);
    // An answer to HEAD announces the length of a body it does not send. Waiting for that body
    // would run into the deadline or swallow the start of the next answer.
    if (head_only || a.status == 304 || a.status == 204) length = 0;
    while (pending_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // Whether the server closed the connection (end of stream or reset) within the limit; data that
  // arrives first is dropped.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or is interrupted goes round again, and the check of the time left
      // ends the loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  // Counts and discards what has already arrived without waiting. Zero can mean nothing yet or a
  // closed connection, and a later read_answer does not see the discarded bytes.
  std::size_t drain_available() {
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  // Waits once and appends what one recv gives, which may be less than the caller needs, so
  // callers loop. False covers the deadline, the end of the stream and errors alike.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out; after a pipelined read this may already hold the next
  // answer.
  std::string pending_;
};

// Each field line in extra has to end in its own CRLF, because the last CRLF added here is the
// blank line that closes the head.
inline std::string get(const std::string& path, const std::string& authority, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

}  // namespace zu::viewer::testing

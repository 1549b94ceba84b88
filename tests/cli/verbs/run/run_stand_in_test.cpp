// The start of a stand-in on a socket: what the peer answers to "initialize" decides, in one message.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cli/verbs/run/run_stand_in.hpp"

namespace zu::cli {
namespace {

// Reads one Content-Length frame's body; empty at the end of the stream.
std::string read_frame(int fd) {
  std::string head;
  char c;
  // The header is read one byte at a time so that the loop stops right after the blank line and
  // takes nothing of the body.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) return {};
    head.push_back(c);
  }
  const auto at = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", so the number starts there; stoul stops at the
  // carriage return after the digits.
  std::size_t length = std::stoul(head.substr(at + 16));
  std::string body(length, '\0');
  // A stream socket may hand over a body in pieces, so reading goes on until the announced length
  // has arrived. A stream that ends midway gives an empty string, as at a clean end.
  for (std::size_t got = 0; got < length;) {
    const ssize_t n = ::read(fd, body.data() + got, length - got);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return body;
}

// The length is the body's size in bytes, and header and body go out as one string.
void write_frame(int fd, const std::string& body) {
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::write(fd, frame.data(), frame.size());
}

// Gives the id back as JSON text, so a number or a quoted string can be pasted into a reply
// unchanged. Empty means the body did not parse or has no id.
std::string id_of(const std::string& body) {
  auto v = core::parse_json(body);
  if (!v || !v->find("id")) return {};
  return core::compact_json(*v->find("id"));
}

// The peer: answers "initialize" with `reply` (a JSON-RPC member text, or nothing to close), and every
// later request with an empty result, until the stream ends.
std::thread peer(int fd, std::optional<std::string> reply) {
  // The lambda copies fd and reply, since the thread outlives this call. The thread also owns fd
  // and closes it on both ways out.
  return std::thread([fd, reply] {
    std::string first = read_frame(fd);
    if (!reply || first.empty()) {
      ::close(fd);
      return;
    }
    write_frame(fd, R"({"jsonrpc":"2.0","id":)" + id_of(first) + "," + *reply + "}");
    for (std::string body; !(body = read_frame(fd)).empty();) {
      // A message without an id is a JSON-RPC notification, which must not be answered.
      const std::string id = id_of(body);
      if (!id.empty()) write_frame(fd, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    }
    ::close(fd);
  });
}

TEST(SocketStandIn, InitializeAnswers) {
  const std::string lead = "the stand-in on standard input could not be started: ";
  struct Case {
    std::optional<std::string> reply;
    std::string error;  // empty: accepted
  };
  // Shared by the two protocol rows, so the version string is the one difference between the
  // refused reply and the accepted one.
  const std::string host = R"("host":{"language":"python","version":"3.11.2","sdk_version":"0.5.0"})";
  // Each error is a prefix of the expected message; the rows for unreadable results and for the
  // other protocol version leave the rest of the text open.
  const std::vector<Case> cases = {
      {std::nullopt, lead + "it closed the socket before it answered initialize"},
      {R"("result":5)", lead + "it answered initialize with something ZU cannot read: "},
      {R"("result":"text")", lead + "it answered initialize with something ZU cannot read: "},
      {R"("result":{"protocol":"zu-node-protocol-v2",)" + host + "}", lead + "the project's velto"},
      {R"("error":{"code":-32601,"message":"no thanks"})", lead + "it refused initialize: no thanks"},
      {R"("result":{"protocol":"zu-node-protocol-v1",)" + host + "}", ""},
  };
  auto runtime = runtime::Runtime::start("zu-test-rt", 2);
  ASSERT_TRUE(runtime);
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The peer has to be running before the start below, which depends on its answer to
    // initialize.
    std::thread t = peer(pair[1], c.reply);
    // pair[0] passes to the spec and from there into the start, so the test does not close it;
    // pair[1] belongs to the peer thread.
    StandInSpec spec = StandInSocket{core::UniqueFd(pair[0])};
    auto started = start_run_stand_in(std::move(spec), **runtime, "/tmp", {"src"});
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().message;
      ASSERT_TRUE(*started);
      EXPECT_TRUE((*started)->answerer());
      shut_down_run_stand_in(**runtime, *started);
      started->reset();
    } else {
      ASSERT_FALSE(started) << c.error;
      EXPECT_TRUE(started.error().message.starts_with(c.error)) << started.error().message;
    }
    // Joining needs the other end closed in both branches: after a refusal, the failed start must
    // have released its socket, or a peer still waiting for a frame would block here.
    t.join();
  }
}

TEST(SocketStandIn, ANonUtf8ProjectRootSendsNothing) {
  auto runtime = runtime::Runtime::start("zu-test-rt", 1);
  ASSERT_TRUE(runtime);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The byte 0xff occurs nowhere in valid UTF-8, so this path cannot be put into a JSON message.
  // No peer thread is needed, because the refusal must come before anything is sent.
  auto started = start_run_stand_in(StandInSocket{core::UniqueFd(pair[0])}, **runtime, "/tmp/\xff", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the stand-in on standard input could not be started: the project folder's path "
                                     "is not UTF-8, which the node protocol needs");
  // An empty result needs the other end to be closed; with the socket still open this read would
  // block.
  EXPECT_EQ(read_frame(pair[1]), "");  // closed without a frame
  ::close(pair[1]);
}

}  // namespace
}  // namespace zu::cli

// The engine's codec against the project's own node host, velto.zu.host, as a real child on pipes:
// frames written by frame_message reach it, and everything it answers decodes, reads and is judged by
// the protocol's readers (the built-in catalog's node type declarations among them).

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/util/spawn.hpp"
#include "runtime/host/frame.hpp"
#include "runtime/host/host_message.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/planning.hpp"
#include "runtime/protocol/session.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;

// Each test gets a host process of its own, started in a fresh project folder. send writes to its
// standard input and receive reads its standard output through the decoder, which keeps its state
// between calls, so a test must take the answers in the order the host writes them.
class VeltoHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host that dies early must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // The process id keeps test programs that run at the same time out of each other's folder.
    project_ = fs::temp_directory_path() / ("zu-peer-" + std::to_string(::getpid()));
    fs::create_directories(project_ / "nodes");
    // The temporary stream is closed at the end of this statement, so the module is complete on
    // disk before the host starts.
    std::ofstream(project_ / "nodes" / "tint.py") << R"(from velto import node

@node(name="tint.apply", inputs={"image": "image"}, outputs={"image": "image/png"},
      params={"strength": {"type": "number", "default": 0.5}}, calls={"image.edit": 1})
def tint(ctx, image, strength):
    """Tints a picture."""
    return {"image": image}
)";
    core::SpawnRequest request;
    // With -P Python leaves the working folder out of its module search path, so nothing in the
    // project can stand in for velto.
    request.argv = {ZU_PYTHON_VENV "/bin/python", "-P", "-m", "velto.zu.host"};
    request.cwd = project_.string();
    request.stdin_mode = core::StdioMode::Pipe;
    request.stdout_mode = core::StdioMode::Pipe;
    // Nobody reads the host's error output, and a pipe left unread could fill up and block the
    // host.
    request.stderr_mode = core::StdioMode::Null;
    auto child = core::spawn_process(request);
    ASSERT_TRUE(child) << child.error().message;
    child_ = std::move(*child);
  }

  void TearDown() override {
    // Skipped once a test has waited for the host itself. The minus sign below addresses the
    // process group numbered after the child, and waiting afterwards keeps it from staying behind
    // as a zombie.
    if (child_.pid > 0) {
      ::kill(-child_.pid, SIGKILL);
      (void)core::wait_child(child_.pid);
    }
    fs::remove_all(project_);
  }

  // A pipe may take only part of a frame, so the rest is written until none is left. A failed
  // ASSERT returns from this method only; the calling test goes on.
  void send(const RpcMessage& message) {
    std::string frame = frame_message(message);
    std::string_view rest = frame;
    while (!rest.empty()) {
      ssize_t n = ::write(child_.stdin_fd.get(), rest.data(), rest.size());
      ASSERT_GT(n, 0) << errno;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next message the host writes, read through an 8 KiB buffer; a fault or the end fails the test.
  RpcMessage receive() {
    for (;;) {
      // Decoding comes before reading because the last read may have brought several messages.
      // Polling first could wait for bytes that are already here.
      FrameStep step = decoder_.decode(pending_);
      if (auto* body = std::get_if<std::string>(&step)) {
        HostMessage message = read_host_message(std::move(*body));
        // Both other outcomes, an answer to an invalid request and a broken connection, count as
        // failures here.
        if (auto* m = std::get_if<RpcMessage>(&message)) return std::move(*m);
        ADD_FAILURE() << "the host wrote something that is no message";
        return RpcNotification{};
      }
      if (auto* fault = std::get_if<FrameError>(&step)) {
        ADD_FAILURE() << fault->message;
        return RpcNotification{};
      }
      pollfd p{child_.stdout_fd.get(), POLLIN, 0};
      // Anything but 1 is a timeout or an error. A closed pipe also counts as ready, and the read
      // below then reports the end.
      if (::poll(&p, 1, 30'000) != 1) {
        ADD_FAILURE() << "no answer within 30 seconds";
        return RpcNotification{};
      }
      ssize_t n = ::read(child_.stdout_fd.get(), buffer_, sizeof buffer_);
      if (n <= 0) {
        ADD_FAILURE() << "the host's output ended";
        return RpcNotification{};
      }
      // Overwriting the buffer is possible because the decoder has used up the old view before it
      // asks for more.
      pending_ = std::string_view(buffer_, static_cast<std::size_t>(n));
    }
  }

  // Sends one request and takes the very next message as its answer, so no other answer may be
  // outstanding. On failure it returns a default value, and the test goes on to the caller's own
  // checks.
  JsonValue result_of(std::int64_t id, std::string method, std::optional<JsonValue> params) {
    send(RpcRequest{id, std::move(method), std::move(params)});
    RpcMessage answer = receive();
    auto* response = std::get_if<RpcResponse>(&answer);
    if (!response) {
      ADD_FAILURE() << "not a result: " << core::compact_json(message_to_value(answer));
      return {};
    }
    EXPECT_EQ(response->id, RpcId(id));
    return std::move(response->result);
  }

  fs::path project_;
  core::ChildProcess child_;
  FrameDecoder decoder_;
  char buffer_[FrameDecoder::kLineLimit];
  // Points into buffer_ and holds what the decoder has not yet taken; the next read makes it
  // stale.
  std::string_view pending_;
};

TEST_F(VeltoHost, OpensDescribesAndClosesASession) {
  InitializeParams init;
  init.project_root = project_.string();
  auto initialized = initialize_result_from_value(result_of(1, "initialize", initialize_params_to_value(init)));
  ASSERT_TRUE(initialized) << humanize_json_error(initialized.error());
  EXPECT_EQ(parse_protocol_id(initialized->host.sdk_version, initialized->protocol), std::nullopt);
  EXPECT_EQ(initialized->host.language, "python");

  // Only the first file was written by SetUp. The second shows that a module that cannot be loaded
  // takes its own place in the answer and does not spoil the whole request.
  DescribeParams describe{{{"nodes/tint.py", std::nullopt}, {"nodes/missing.py", std::nullopt}}, true};
  auto described = read_describe_result(result_of(2, "describe", describe_params_to_value(describe)));
  ASSERT_TRUE(described) << humanize_json_error(described.error());
  // Asserted before indexing, since reading past the end of the vector would be undefined.
  ASSERT_EQ(described->modules.size(), 2u);
  const auto& module = std::get<DescribedModule>(described->modules[0]);
  ASSERT_EQ(module.types.size(), 1u);
  EXPECT_EQ(module.types[0].attribute, "tint");
  EXPECT_EQ(module.types[0].spec.name, "tint.apply");
  EXPECT_EQ(module.types[0].spec.description, "Tints a picture.");
  EXPECT_EQ(module.types[0].spec.inputs.at("image"), "image");
  EXPECT_FALSE(module.closure.empty());
  EXPECT_EQ(std::get<FailedModule>(described->modules[1]).path, "nodes/missing.py");
  // Every built-in the host implements reads as a node type declaration.
  EXPECT_FALSE(described->builtins.empty());
  for (const DescribedBuiltin& b : described->builtins) EXPECT_TRUE(b.uses.starts_with("zu/")) << b.uses;

  // A request the engine does not make is refused by the host and the connection goes on.
  send(RpcRequest{std::int64_t{3}, "no.such", std::nullopt});
  RpcMessage refused = receive();
  ASSERT_TRUE(std::holds_alternative<RpcErrorResponse>(refused));
  EXPECT_EQ(std::get<RpcErrorResponse>(refused).id, RpcId(std::int64_t{3}));

  EXPECT_TRUE(result_of(4, "shutdown", std::nullopt).is_null());
  // A notification has no answer, so nothing is received after it.
  send(RpcNotification{"exit", std::nullopt});
  // Closing the pipe gives the host an end of input as well, before the wait below, which has no
  // time limit.
  child_.stdin_fd.reset();
  auto exit = core::wait_child(child_.pid);
  // The child has been reaped and the system may give its number to another process, so TearDown
  // must not signal it.
  child_.pid = -1;
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

}  // namespace
}  // namespace zu::runtime

// A Python peer playing the node host drives a real HostSession over a Unix socket, through the host
// route: file puts, facts up to the records' depth edge, marks, a prompt, progress, and an agent with
// a node tool and a checked submit; then stops while the engine waits on tool.invoke or agent.check.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <thread>

#include "core/util/spawn.hpp"
#include "runtime/host/host_request_route.hpp"
#include "runtime/store/read_whole.hpp"
#include "session_rig.hpp"

namespace zu::testing {
namespace {

namespace fs = std::filesystem;

// The agent's turns: a tool call, a submit the node refuses, a submit it accepts.
class TurnScript final : public rt::CapabilityCaller {
 public:
  std::atomic<int> turns{0};
  boost::asio::awaitable<rt::CallOutcome> call(core::JsonValue, std::shared_ptr<const rt::CallServices>,
                                               std::shared_ptr<const rt::StepCallContext>,
                                               std::shared_ptr<rt::StepCallTally>, std::shared_ptr<rt::RunFileTable>,
                                               std::string capability) override {
    // Refuses everything but agent turns, so a run that asks for some other capability shows up as
    // a failure instead of using up a scripted reply.
    if (capability != "agent.turn") co_return std::unexpected(rt::CallFailure::internal("unexpected " + capability));
    static constexpr const char* kReplies[] = {
        R"({"text":"looking","tool_calls":[{"id":"t1","name":"lookup","arguments":{"q":"cats"}}]})",
        R"({"tool_calls":[{"id":"s1","name":"submit","arguments":{"title":"bad"}}]})",
        R"({"tool_calls":[{"id":"s2","name":"submit","arguments":{"title":"good"}}]})",
    };
    // The first call sees n = 0 and gets a key of 64 times 'a', the second 64 times 'b'. From the
    // fourth call on the key still changes, but the reply stays the accepted submit, because the
    // index is held at 2.
    int n = turns++;
    rt::CapabilityCallResult r;
    r.key = std::string(64, static_cast<char>('a' + n));
    r.data = json(kReplies[std::min(n, 2)]);
    // Three turns at 1000 each come out as 0.003 in the agent's result, so the unit here is a
    // millionth of a dollar.
    r.cost_usd = core::Usd{1000};
    co_return r;
  }
};

// Holds one peer process and one session. SetUp builds the rig with an empty connection, start()
// brings the peer up and moves the session onto the real connection, finish() waits for the peer
// to exit and reads its report, and TearDown takes things apart in reverse.
class NodePeer : public ::testing::Test {
 protected:
  ScratchFolder prompts;
  std::shared_ptr<TurnScript> turns = std::make_shared<TurnScript>();
  std::unique_ptr<SessionRig> rig;
  core::ChildProcess child;
  int listener = -1;
  std::optional<rt::RouteRegistration> registration;
  rt::HostConnection connection;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The full run expects this to render as "size 16 of text/plain"; the text "made by the node"
    // is 16 bytes long.
    write_file(prompts / "p.md", "size ${{ facts(doc).bytes }} of ${{ facts(doc).kind }}");
    rt::InstanceContext c = StepRig::context("image.resize");
    c.resources.insert_or_assign("p.md", prompts / "p.md");
    rig = std::make_unique<SessionRig>(std::move(c), rt::HostConnection(), turns);
  }

  // The order matters: the peer dies first, the run leaves the route before its connection ends,
  // and the rig goes last because the connection runs on its executor. The stop test also calls
  // this by hand, so the fields are put back to their empty state.
  void TearDown() override {
    // finish() sets the pid to -1, so only a peer nobody has waited for is killed here. The
    // negative pid given to kill addresses the process group led by the peer, which takes its
    // children along.
    if (child.pid > 0) {
      ::kill(-child.pid, SIGKILL);
      (void)core::wait_child(child.pid);
    }
    registration.reset();
    if (connection) rt::end_connection(connection);
    connection = {};
    if (listener >= 0) ::close(listener);
    listener = -1;
    rig.reset();  // its runtime last
  }

  // Starts the peer in `mode` and serves it until it has connected.
  void start(const std::string& mode) {
    fs::path socket_path = rig->root() / "peer.sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array and strcpy checks nothing. The strict comparison leaves room for
    // the closing zero byte.
    ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Listening starts before the peer is spawned, so the peer can connect at once and needs no
    // retry.
    ASSERT_EQ(::listen(listener, 1), 0);
    core::SpawnRequest request;
    request.argv = {"python3", ZU_FIXTURES_DIR "/serving/node_peer.py", socket_path.string(), out().string(), mode, kRunId};
    request.stdin_mode = core::StdioMode::Null;
    auto started = core::spawn_process(request);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    child = std::move(*started);
    pollfd ready{listener, POLLIN, 0};
    // accept4 would block for good if the peer died on startup. Polling first turns that into a
    // failure after 20 seconds.
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "the peer did not connect";
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // The accepted descriptor is closed right after this call, so the streams have to work on
    // descriptors of their own.
    auto streams = rt::socket_streams(accepted);
    ::close(accepted);
    ASSERT_TRUE(streams.has_value());
    auto route = std::make_shared<rt::HostRequestRoute>();
    // The connection starts, the session is reopened on it, and the run is registered under its id
    // before "go" is sent. A request that came in before the registration would find no run on the
    // route.
    connection = rt::start_host_connection(rig->executor(), std::move(*streams), route);
    rig->reopen(connection);
    registration.emplace(rt::attach_run(route, kRunId, rig->session));
    auto sent = rt::testing::run_on(rig->executor(), [c = connection] { return rt::notify_host(c, "go", std::nullopt); });
    ASSERT_TRUE(sent.has_value());
  }

  fs::path out() const { return rig->root() / "peer-out.json"; }

  // The report is read only after the peer has exited, when it is fully written. Clearing the pid
  // keeps TearDown from signalling a process id the system may have reused. The checks are EXPECTs
  // because an ASSERT cannot return from a function with a result.
  core::JsonObject finish() {
    auto ended = core::wait_child(child.pid);
    child.pid = -1;
    EXPECT_TRUE(ended.has_value() && ended->success()) << "the peer failed";
    auto text = rt::read_whole_file(out());
    EXPECT_TRUE(text.has_value());
    return text ? json(*text).as_object() : core::JsonObject{};
  }

  // Looks about once a millisecond, for at least 20 seconds in all. The match is exact, so the
  // caller has to include the newline. FAIL leaves only this helper, and the test itself carries
  // on.
  void wait_for_line(std::string_view line) {
    for (int i = 0; i < 20'000; ++i) {
      for (const std::string& l : rig->lines->lines())
        if (l == line) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no line " << line;
  }
};

TEST_F(NodePeer, ServesEveryRequestOfARun) {
  start("full");
  core::JsonObject got = finish();
  const core::JsonObject& put = got.at("put").as_object().at("result").as_object();
  EXPECT_EQ(put.at("digest").as_text(), core::sha256_hex("made by the node"));
  EXPECT_EQ(put.at("name").as_text(), "made.txt");
  EXPECT_EQ(put.at("path").as_text(), rt::digest_path(rig->store(), put.at("digest").as_text())->native());
  EXPECT_EQ(core::canonical_json(got.at("fact")), R"({"result":{}})");
  EXPECT_EQ(core::canonical_json(got.at("deep509")), R"({"result":{}})");
  EXPECT_EQ(core::canonical_json(got.at("deep510")),
            R"({"error":{"code":-32602,"message":"fact deeper is nested deeper than 509 levels, which the run's record cannot hold"}})");
  EXPECT_EQ(core::canonical_json(got.at("mark")), R"({"result":{}})");
  EXPECT_EQ(core::canonical_json(got.at("prompt")), R"({"result":{"text":"size 16 of text/plain"}})");
  // Only the code is compared here, so the wording of the message is free to change.
  EXPECT_EQ(got.at("wrong_run").as_object().at("error").as_object().at("code"), core::JsonValue(std::int64_t{-32602}));

  const core::JsonObject& agent = got.at("agent").as_object().at("result").as_object();
  EXPECT_EQ(core::canonical_json(agent.at("submitted")), R"({"title":"good"})");
  // One turn each for the lookup, the refused submit and the accepted one.
  EXPECT_EQ(core::canonical_json(agent.at("turns")), "3");
  EXPECT_EQ(core::canonical_json(agent.at("cost_usd")), "0.003");
  const core::JsonList& transcript = agent.at("transcript").as_list();
  ASSERT_EQ(transcript.size(), 6u);
  EXPECT_EQ(core::canonical_json(transcript[2]),
            R"({"content":"{\"found\":\"cats\",\"n\":2}","name":"lookup","role":"tool","tool_call_id":"t1"})");
  std::string refused = transcript[4].as_object().at("content").as_text();
  // "not good enough " has 16 characters, so with the 484 x's the reason is exactly 500 long; the
  // "refused: " in front is not part of that count.
  EXPECT_EQ(refused, "refused: not good enough " + std::string(500 - 16, 'x'));
  EXPECT_EQ(core::canonical_json(got.at("seen").as_object().at("tool.invoke")),
            R"([{"agent_id":"writer","arguments":{"q":"cats"},"call_id":"t1","name":"lookup","run_id":"0123456789abcdef-1"}])");
  EXPECT_EQ(got.at("seen").as_object().at("agent.check").as_list().size(), 2u);

  core::JsonObject facts = rig->session->session_lock_read();
  // The score and the fact 509 levels deep are kept; the one at 510 was refused and left nothing
  // behind.
  EXPECT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts.at("score"), core::JsonValue(std::uint64_t{3}));
  // Collecting does not empty the marks: the next line reads the same one again.
  ASSERT_EQ(rig->session->session_lock_collect().size(), 1u);
  EXPECT_EQ(rig->session->session_lock_collect()[0].label, "cat");
  EXPECT_EQ(rig->lines->lines(), (std::vector<std::string>{"s#1: halfway (50%)\n"}));
  EXPECT_FALSE(rig->session->session_lock_take().has_value());
}

TEST_F(NodePeer, AStopEndsTheWaitsOnTheHostAtOnce) {
  for (const char* mode : {"hang-tool", "hang-check"}) {
    SCOPED_TRACE(mode);
    // gtest sets the fixture up once per test, so each mode builds its own rig here. The turn
    // script is not rebuilt: the first mode uses up the lookup reply, and the second therefore
    // starts at a submit, which leads to agent.check. Swapping the modes would break this.
    TearDown();
    SetUp();
    start(mode);
    // The line proves that the peer is already holding the request, so the stop hits a wait in
    // progress and not an agent that has yet to reach it.
    wait_for_line(std::string("s#1: hanging in ") + (std::string_view(mode) == "hang-tool" ? "tool.invoke" : "agent.check") + "\n");
    auto stopped_at = std::chrono::steady_clock::now();
    rig->session->stop_session();
    // Returns only once the peer has exited, so the time limit below covers the stop, the error
    // answer and the peer's own end.
    core::JsonObject got = finish();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
    const core::JsonObject& error = got.at("agent").as_object().at("error").as_object();
    EXPECT_EQ(error.at("code"), core::JsonValue(std::int64_t{-32002}));
    EXPECT_EQ(error.at("message").as_text(), "the run was stopped");
    // A stopped agent still hands back the conversation it had so far.
    EXPECT_TRUE(error.at("data").as_object().contains("transcript"));
  }
}

}  // namespace
}  // namespace zu::testing

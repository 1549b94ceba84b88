// Stand-ins on a socketpair (a scripted peer, as an SDK would be) and Python stand-ins (the project's
// own velto.zu.host with a stand-in file, and scripted hosts that fail the load).

#include <gtest/gtest.h>

#include <thread>

#include "../async/test_support.hpp"
#include "../host/raw_peer.hpp"
#include "../host/scripted_host.hpp"
#include "runtime/stand_in/stand_in_host.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::JsonValue;
using testing::RawPeer;

// Registered during static initialisation, so that it is set up before the first test runs. By
// default a write to a peer that has closed its end would raise SIGPIPE and kill the whole test
// process. GoogleTest owns the environment and deletes it.
const auto* const kStandInSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Short limits, so that a peer that never answers holds a test up for 300 ms. The test of the
// silent peer measures this value as the least time a close can take.
constexpr StandInLimits kQuick{300ms, 300ms};

// Builds a complete request in which only the prompt varies. The Python function chooses its
// behaviour by the prompt; on the socket the test decides the reply, whatever the prompt says.
StandInAnswerParams call(std::string prompt) {
  StandInAnswerParams p;
  p.capability = "image.edit";
  p.route = StandInRoute{"gpt-image@openai", std::string(64, 'f')};
  p.request = JsonValue(core::JsonObject{{"prompt", JsonValue(std::move(prompt))}});
  p.take = {1};
  p.key = std::string(64, 'a');
  p.instance = StandInInstance{"draw#1", "draw", "draw"};
  return p;
}

// Turns an outcome into one line, so that tables can compare plain text. Each file is written as
// name=bytes, with /kind added only if it has one, and the data follows as compact JSON. An answer
// without files and with null data gives "answered null".
std::string text_of(const StandInOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, StandInAnswered>) {
          std::string out = "answered";
          for (const auto& [name, file] : v.files) out += " " + name + "=" + file.bytes + (file.kind ? "/" + *file.kind : "");
          return out + " " + core::compact_json(v.data);
        } else if constexpr (std::is_same_v<V, StandInDeclined>) return "declined";
        else if constexpr (std::is_same_v<V, StandInRefused>) return "refused: " + v.text;
        else if constexpr (std::is_same_v<V, StandInCallFailed>) return "call failed: " + v.text;
        else if constexpr (std::is_same_v<V, StandInAnswerFailed>) return "answer failed: " + v.text;
        else return "stopped";
      },
      o);
}

class SocketStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [streams, peer] = RawPeer::open(testing::Transport::Socket);
    peer_.emplace(std::move(peer));
    auto conn = start_host_connection(rt_->executor(), std::move(streams), no_request_handler());
    answerer_ = start_stand_in(conn, std::nullopt, kQuick);
  }
  // Also runs after tests that closed the answerer themselves, so it depends on close being
  // repeatable. Where the peer is still open but stays silent, the shutdown limit passes here.
  void TearDown() override {
    if (answerer_) testing::run_on(rt_->executor(), [a = answerer_]() -> asio::awaitable<bool> { co_return co_await a->close(); });
  }
  std::future<StandInOutcome> ask(std::string prompt, StopSignal stop = StopSignal()) {
    return asio::co_spawn(rt_->executor(), answerer_->answer(call(std::move(prompt)), stop), asio::use_future);
  }
  // Answers the next stand_in.answer with `reply` (the text of its result or error member).
  std::int64_t reply(std::string_view member) {
    auto request = peer_->read_json();
    EXPECT_TRUE(request);
    // The cast matters for the text built below: std::to_string would write the double 1 as
    // 1.000000, and the integer as 1.
    auto id = static_cast<std::int64_t>(request->find("id")->number_as_double());
    peer_->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + std::string(member) + "}");
    return id;
  }
  static StandInOutcome get(std::future<StandInOutcome>& f) {
    EXPECT_EQ(f.wait_for(testing::kPatience), std::future_status::ready);
    return f.get();
  }
  // Each call starts a new wait. If the time runs out, that wait goes on in the runtime; dropping
  // its future does not block, unlike one from std::async.
  bool exited_within(std::chrono::milliseconds patience) {
    auto f = asio::co_spawn(rt_->executor(), answerer_->wait_exited(), asio::use_future);
    return f.wait_for(patience) == std::future_status::ready;
  }

  std::unique_ptr<Runtime> rt_ = testing::start_runtime(2);
  std::optional<RawPeer> peer_;
  std::shared_ptr<StandInAnswerer> answerer_;
};

TEST_F(SocketStandIn, AnswersEveryShapeOfReply) {
  // "aGk=" is base64 for "hi", and the same text without its padding is turned down. The file raw
  // has no bytes and no kind, so only "raw=" remains of it. A decline counts only when it is true.
  // Code -32015 becomes a refusal and -32016 a failed call, while the two other codes become a
  // failed answer that quotes the message.
  const std::pair<std::string, std::string> cases[] = {
      {R"("result":{"files":{"image":{"base64":"aGk=","kind":"image/png"},"raw":{"base64":""}},"data":{"n":1}})",
       R"(answered image=hi/image/png raw= {"n":1})"},
      {R"("result":{"files":{},"data":null})", "answered null"},
      {R"("result":{"decline":true})", "declined"},
      {R"("result":{"decline":false})",
       "answer failed: the stand-in answered something ZU cannot read: it has none of the shapes ZU reads there"},
      {R"("result":{"files":{"image":{"base64":"aGk"}},"data":1})",
       "answer failed: the stand-in answered something ZU cannot read: files.image: its bytes are not base64 with padding"},
      {R"("error":{"code":-32015,"message":"quota for this route is used up"})", "refused: quota for this route is used up"},
      {R"("error":{"code":-32016,"message":"the service broke","data":{"x":1}})", "call failed: the service broke"},
      {R"("error":{"code":-32002,"message":"cancelled"})", "answer failed: the stand-in failed: cancelled"},
      {R"("error":{"code":-32000,"message":"bad prompt"})", "answer failed: the stand-in failed: bad prompt"},
  };
  // One answerer serves all rows in turn, so this also shows that an unreadable reply or an error
  // does not end the connection.
  for (const auto& [member, expected] : cases) {
    SCOPED_TRACE(member);
    auto f = ask("p");
    reply(member);
    EXPECT_EQ(text_of(get(f)), expected);
  }
}

TEST_F(SocketStandIn, AStopEndsTheAnswerAndTheRequestStillSendsItsCancel) {
  StopSignal early;
  early.raise();
  auto refused = ask("p", early);
  EXPECT_EQ(text_of(get(refused)), "stopped");
  EXPECT_TRUE(peer_->stays_silent(100ms));  // nothing was written

  StopSignal stop;
  auto thinking = ask("think", stop);
  // The request is read before the stop is raised. Otherwise the stop could win the race, as in
  // the first half, and there would be no request to cancel.
  auto request = peer_->read_json();
  ASSERT_TRUE(request);
  auto id = static_cast<std::int64_t>(request->find("id")->number_as_double());
  stop.raise();
  // The caller is released before the peer has said anything. The cancel that follows carries the
  // id of the abandoned request, and the peer's reply to it is sent only afterwards.
  EXPECT_EQ(text_of(get(thinking)), "stopped");
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(id) + "}}");
  peer_->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32002,"message":"cancelled"}})");
  // The late reply was taken by the request and dropped; the stand-in goes on.
  auto next = ask("p");
  reply(R"("result":{"decline":true})");
  EXPECT_EQ(text_of(get(next)), "declined");
}

TEST_F(SocketStandIn, AClosedSocketIsAnExitAndEveryAnswerFails) {
  auto pending = ask("p");
  // Taking the request off the socket first makes sure that the answer is waiting for its reply
  // when the peer closes.
  ASSERT_TRUE(peer_->read_body());
  peer_->close_output();
  EXPECT_EQ(text_of(get(pending)), "answer failed: the stand-in answerer exited");
  EXPECT_TRUE(exited_within(testing::kPatience));
  auto later = ask("p");
  EXPECT_EQ(text_of(get(later)), "answer failed: the stand-in answerer exited");
}

TEST_F(SocketStandIn, CloseGivesUpOnAPeerThatNeverAnswersShutdown) {
  auto started = std::chrono::steady_clock::now();
  // Nobody reads or answers at the peer's end until this returns, so close has to wait out its
  // limit, and still reports true.
  bool verified = testing::run_on(rt_->executor(), [a = answerer_]() -> asio::awaitable<bool> { co_return co_await a->close(); });
  EXPECT_TRUE(verified);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The id is 1 because no answer was asked for on this connection before. The input ends right
  // after this message: with no reply to the shutdown, no "exit" is sent.
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})");
  EXPECT_TRUE(peer_->reads_end());  // the exchange abandoned, the input closed
  EXPECT_FALSE(exited_within(100ms));  // a shut-down stand-in never counts as exited
}

TEST_F(SocketStandIn, CloseOfAPeerThatAnswers) {
  // The peer needs a thread of its own, because run_on blocks the test thread until close is done,
  // and close is waiting for this reply. A failed ASSERT in here leaves only the lambda, not the
  // test.
  std::thread peer([&] {
    auto shutdown = peer_->read_json();
    ASSERT_TRUE(shutdown);
    peer_->send(R"({"jsonrpc":"2.0","id":1,"result":null})");
    EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","method":"exit"})");
    EXPECT_TRUE(peer_->reads_end());
  });
  EXPECT_TRUE(testing::run_on(rt_->executor(), [a = answerer_]() -> asio::awaitable<bool> { co_return co_await a->close(); }));
  peer.join();  // it saw "exit": the exchange was not cut short
  // A second close finds nothing open and keeps the verdict.
  EXPECT_TRUE(testing::run_on(rt_->executor(), [a = answerer_]() -> asio::awaitable<bool> { co_return co_await a->close(); }));
}

class PythonStandIn : public ::testing::Test {
 protected:
  // python_label is the name that error messages use in place of the real path, which lies in the
  // temporary tree. Tests call this more than once, so the project folder may already exist.
  NodeHostSpec spec(const fs::path& python) {
    NodeHostSpec s;
    s.python = python;
    s.python_label = "stand-in/python";
    s.project_folder = tree_.mkdir("project");
    return s;
  }
  std::expected<std::shared_ptr<StandInAnswerer>, std::string> start(NodeHostSpec s, fs::path path, std::string function) {
    return testing::run_on(rt_->executor(),
                           [=]() -> asio::awaitable<std::expected<std::shared_ptr<StandInAnswerer>, std::string>> {
                             co_return co_await start_stand_in_host(s, path, function, kQuick);
                           });
  }
  // Returns the error of a failed start, or "started" if the load went through, so that success
  // fits into the same table. The counter gives each script its own name: load1, load2 and so on.
  // s.py is never written; the scripts do not open it, and the load is sent without it.
  std::string load_failure(std::string_view script) {
    auto r = start(spec(testing::scripted_python(tree_, "load" + std::to_string(++count_), script)), tree_ / "s.py", "answer");
    if (!r) return r.error();
    // Closed here, not dropped: a dropped answerer's host is killed but reaped in the background, which
    // may still be under way when the test ends.
    EXPECT_TRUE(close(*r));
    return "started";
  }
  StandInOutcome answer(const std::shared_ptr<StandInAnswerer>& a, std::string prompt) {
    return testing::run_on(rt_->executor(), [a, prompt]() -> asio::awaitable<StandInOutcome> {
      co_return co_await a->answer(call(prompt), StopSignal());
    });
  }
  bool close(const std::shared_ptr<StandInAnswerer>& a) {
    return testing::run_on(rt_->executor(), [a]() -> asio::awaitable<bool> { co_return co_await a->close(); });
  }

  std::unique_ptr<Runtime> rt_ = testing::start_runtime(2);
  core::testing::TempTree tree_;
  int count_ = 0;
};

TEST_F(PythonStandIn, TheProjectsOwnHostAnswersThroughTheLoadedFunction) {
  fs::path file = tree_.write("stand_in/answers.py", R"(
import os
from velto import Answer, Refused

def answer(call):
    if call.request.get("prompt") == "refuse":
        raise Refused("quota for this route is used up")
    if call.request.get("prompt") == "crash":
        os._exit(3)
    return Answer({"image": b"picture"}, data={"take": call.take})
)");
  auto answerer = start(spec(fs::path(testing::kVenvPython)), file, "answer");
  ASSERT_TRUE(answerer) << answerer.error();
  // The function gives no kind for its picture, so none is printed. The take {1} set in call comes
  // back as [1], which shows that the request's fields reach the Python side.
  EXPECT_EQ(text_of(answer(*answerer, "draw")), R"(answered image=picture {"take":[1]})");
  EXPECT_EQ(text_of(answer(*answerer, "refuse")), "refused: quota for this route is used up");
  EXPECT_TRUE(close(*answerer));

  // A second host is started from the same file, as the first one is closed by now.
  auto crashing = start(spec(fs::path(testing::kVenvPython)), file, "answer");
  ASSERT_TRUE(crashing) << crashing.error();
  EXPECT_EQ(text_of(answer(*crashing, "crash")), "answer failed: the stand-in answerer exited");
  auto exited = asio::co_spawn(rt_->executor(), (*crashing)->wait_exited(), asio::use_future);
  EXPECT_EQ(exited.wait_for(testing::kPatience), std::future_status::ready);
  // A process that has already ended by itself still closes with true.
  EXPECT_TRUE(close(*crashing));
}

TEST_F(PythonStandIn, EveryFailedLoadIsOneMessage) {
  // Every row begins with this: it answers the first message and keeps the second, the load, for
  // the row to reply to. The read_message at the end of each row keeps the process alive, so that
  // the reply is judged and not an exit.
  const std::string init = "answer(read_message(), init_result())\nload = read_message()\n";
  // Only an empty object counts as a successful load; an object with a member and a null are both
  // unreadable. The text of an error reply is passed on unchanged, while a broken frame is
  // reported with the offending line.
  const std::pair<std::string, std::string> cases[] = {
      {init + "answer(load, {})\nread_message()\n", "started"},
      {init + "answer(load, {'ok': True})\nread_message()\n",
       "the stand-in host answered stand_in.load with something ZU cannot read"},
      {init + "answer(load, None)\nread_message()\n", "the stand-in host answered stand_in.load with something ZU cannot read"},
      {init + "fail(load, -32004, 'it cannot find the function')\nread_message()\n", "it cannot find the function"},
      {init + "write_raw(b'x: y\\r\\nno colon\\r\\n')\nread_message()\n",
       R"(the stand-in host broke the protocol: the node host sent a malformed frame: a frame header line has no colon: "no colon")"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(load_failure(script), message);
  }
  // This script exits without reading the load. The exit status may or may not be known by the
  // time the message is made, so both wordings pass.
  std::string died = load_failure("answer(read_message(), init_result())\nsys.exit(1)\n");
  EXPECT_TRUE(died == "the stand-in host exited with status 1 before it answered stand_in.load" ||
              died == "the stand-in host exited before it answered stand_in.load")
      << died;
}

TEST_F(PythonStandIn, StartsThatNeverReachTheLoad) {
  auto missing = start(spec(tree_ / "nowhere/python"), tree_ / "s.py", "answer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start the Python node host with stand-in/python: no such file; set VELTO_ZU_PYTHON "
                             "to a Python that has the velto package");
  // The script creates this file as soon as it runs, so its absence at the end proves that no
  // process was started. The child finds the path in its environment, which is why the variable is
  // set before the start.
  auto marker = tree_ / "marker";
  ::setenv("ZU_MARKER", marker.c_str(), 1);
  // The byte E9 opens a three-byte sequence in UTF-8, and the dot after it cannot continue one, so
  // this path is not valid UTF-8.
  auto bad = start(spec(testing::scripted_python(tree_, "marks", "open(os.environ['ZU_MARKER'], 'w').close()\n")),
                   tree_ / "caf\xE9.py", "answer");
  ::unsetenv("ZU_MARKER");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "its path is not UTF-8, which the node protocol needs");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zu::runtime

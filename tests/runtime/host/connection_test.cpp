// The host connection against scripted raw-byte peers on pipes and on a socketpair, on one and on four
// worker threads, and against cat, which echoes every request back as a host request.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../async/test_support.hpp"
#include "core/util/spawn.hpp"
#include "raw_peer.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/host/connection.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using testing::RawPeer;
using testing::Transport;
namespace asio = boost::asio;

// Plays the host by hand: a test starts a request on the runtime as a future, reads the message
// from the peer, writes a reply of its own and compares the outcome, often as text through
// describe. The fixture runs each of its tests on one and four threads, over pipes and over a
// socket. Requests coming from the host go to RecordingHandler, which holds each answer until the
// test lets it out. Ids start at 1 on a fresh connection and many expectations rely on that, so
// tests that loop over cases rebuild the fixture for each one. The last two tests set up their own
// connection.
const auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// The text must be valid JSON, since the parse result is dereferenced without a check.
JsonValue json(std::string_view text) { return *core::parse_json(text); }

// Turns an outcome into one line, such as "result null", "closed", "failed: gone" or "rpc -32002
// cancelled". An RPC error's data is left out, so a test that cares about it compares the RpcError
// itself.
std::string describe(const HostOutcome& outcome) {
  if (outcome) return "result " + core::compact_json(*outcome);
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HostClosed>) return "closed";
        else if constexpr (std::is_same_v<E, HostFailed>) return "failed: " + e.text;
        else return "rpc " + std::to_string(e.code) + " " + e.message;
      },
      outcome.error());
}

// Records every message a host sends the engine; requests are answered when the test says so.
class RecordingHandler final : public HostMessageHandler {
 public:
  asio::awaitable<HostRequestAnswer> handle_request(std::string method, std::optional<JsonValue> params) override {
    // The signal serves as a gate. The handler waits on its own copy while release raises the one
    // stored in gates_, which works because copies share their state.
    StopSignal go;
    {
      // Both lists grow under one lock, so index i means the same request in each, and a
      // request_count of 2 guarantees that gates 0 and 1 exist.
      std::lock_guard lock(m_);
      requests_.push_back({method, params});
      gates_.push_back(go);
    }
    // The lock's scope has ended by now. Held across the suspension, it would block release, and
    // the coroutine might resume on another thread than the one that locked.
    co_await wait_stopped(go);
    co_return JsonValue(core::JsonObject{{"served", JsonValue(method)}});
  }
  void handle_notification(std::string method, std::optional<JsonValue> params) override {
    std::lock_guard lock(m_);
    notifications_.push_back({method, params});
  }
  void release(std::size_t i) {
    std::lock_guard lock(m_);
    // at() throws if request i has not arrived, so a test waits on request_count before releasing.
    gates_.at(i).raise();
  }
  std::size_t request_count() {
    std::lock_guard lock(m_);
    return requests_.size();
  }
  // Returns a copy, so the caller can look through it without the lock while more notifications
  // arrive.
  std::vector<std::pair<std::string, std::optional<JsonValue>>> notifications() {
    std::lock_guard lock(m_);
    return notifications_;
  }

 private:
  // Guards the three lists below, which runtime threads fill while the test thread reads them.
  std::mutex m_;
  std::vector<std::pair<std::string, std::optional<JsonValue>>> requests_, notifications_;
  std::vector<StopSignal> gates_;
};

// The parameters are the number of worker threads and the kind of transport.
class Connection : public ::testing::TestWithParam<std::tuple<std::size_t, Transport>> {
 protected:
  void SetUp() override {
    rt_ = testing::start_runtime(std::get<0>(GetParam()));
    auto [streams, peer] = RawPeer::open(std::get<1>(GetParam()));
    // The peer sits in an optional so that a second SetUp within one test can replace it.
    peer_.emplace(std::move(peer));
    conn_ = start_host_connection(rt_->executor(), std::move(streams), handler_);
  }
  void TearDown() override {
    // The connection is ended and its handle dropped before the runtime goes, because the
    // connection's work runs on that runtime's executor.
    if (conn_) end_connection(conn_);
    conn_ = HostConnection();
    rt_.reset();
  }

  // Starts the request at once and returns a future the test thread can block on. With four
  // threads, two requests started back to back may take their ids in either order; a test that
  // needs a certain id reads the first message before starting the next.
  std::future<HostOutcome> request(std::string method, std::optional<JsonValue> params = std::nullopt) {
    return asio::co_spawn(rt_->executor(), host_request(conn_, std::move(method), std::move(params)), asio::use_future);
  }
  template <class F>
  static auto get(std::future<F>& f) {
    // The wait turns a missing answer into a test failure. It is an EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(f.wait_for(testing::kPatience), std::future_status::ready);
    return f.get();
  }
  bool closed_soon() {
    // The lambda holds its own copy of the handle, and co_spawn keeps the lambda alive until the
    // coroutine ends. Only the finishing in time is checked, not the value it returns.
    return asio::co_spawn(rt_->executor(), [c = conn_]() -> asio::awaitable<bool> { co_return co_await wait_until_closed(c); },
                          asio::use_future)
               .wait_for(testing::kPatience) == std::future_status::ready;
  }

  std::unique_ptr<Runtime> rt_;
  std::optional<RawPeer> peer_;
  // Made once per test object and not by SetUp, so its records carry over when a test rebuilds the
  // connection.
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  HostConnection conn_;
};

INSTANTIATE_TEST_SUITE_P(ThreadsAndTransports, Connection,
                         ::testing::Combine(::testing::Values(std::size_t{1}, std::size_t{4}),
                                            ::testing::Values(Transport::Pipes, Transport::Socket)));

TEST_P(Connection, NumbersRequestsAndMatchesAnswersInAnyOrder) {
  auto first = request("describe", json(R"({"targets":[],"builtins":false})"));
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":1,"method":"describe","params":{"targets":[],"builtins":false}})");
  auto second = request("shutdown");
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})");
  // The answers go out in reverse order, 2 before 1, so each must find its request by id and not
  // by position.
  peer_->send(R"({"jsonrpc":"2.0","id":2,"result":null})");
  peer_->send(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"no module","data":{"exception":"E"}}})");
  EXPECT_EQ(describe(get(second)), "result null");
  HostOutcome refused = get(first);
  ASSERT_FALSE(refused);
  // Compared as a whole value because the error's data must survive too, which describe would not
  // show.
  EXPECT_EQ(std::get<RpcError>(refused.error()),
            (RpcError{-32004, "no module", json(R"({"exception":"E"})")}));
  EXPECT_TRUE(conn_is_open(conn_));
  EXPECT_EQ(conn_next_id(conn_), 3);
}

TEST_P(Connection, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
  constexpr int kCount = 64;
  std::vector<std::future<HostOutcome>> waiting;
  // All 64 start without a read in between, so ids and params may pair up in any way. The number
  // in the params ties each message to its place in waiting.
  for (int i = 0; i < kCount; ++i) waiting.push_back(request("probe", json(fmt::format("[{}]", i))));
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // id, the number in the params
  for (int i = 0; i < kCount; ++i) {
    auto v = peer_->read_json();
    ASSERT_TRUE(v);
    seen.emplace_back(static_cast<std::int64_t>(v->find("id")->number_as_double()),
                      static_cast<std::int64_t>(v->find("params")->as_list()[0].number_as_double()));
  }
  // Sorted by id, the list must read 1 to 64, which rules out a repeated id as well as a gap.
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i].first, i + 1);  // each id once
  // Answered backwards, each with its own number.
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    peer_->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(it->first) + R"(,"result":)" + std::to_string(it->second) + "}");
  // If the request with number 5 was sent as id 9, the answer to id 9 carries 5, and waiting[5]
  // must yield 5.
  for (auto& [id, number] : seen) EXPECT_EQ(describe(get(waiting[number])), "result " + std::to_string(number));
}

TEST_P(Connection, AStopSendsOneCancelAndTheAnswerStillCounts) {
  // Using up three ids means the cancel has to name the running request's id, 4, and could not
  // pass by naming the first one.
  for (int i = 0; i < 3; ++i) {  // ids 1 to 3 first
    auto f = request("x");
    ASSERT_TRUE(peer_->read_body());
    peer_->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"result":true})");
    get(f);
  }
  StopSignal stop;
  auto run = asio::co_spawn(rt_->executor(), host_request_until_stopped(conn_, "run", json("{}"), stop), asio::use_future);
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":4,"method":"run","params":{}})");
  stop.raise();
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":4}})");
  // A second raise must add no second cancel, so the peer should see nothing for 100 ms.
  stop.raise();
  EXPECT_TRUE(peer_->stays_silent(std::chrono::milliseconds(100)));
  // The cancel alone does not end the request. Its outcome is whatever the host answers, here the
  // error with code -32002.
  peer_->send(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32002,"message":"cancelled"}})");
  EXPECT_EQ(describe(get(run)), "rpc -32002 cancelled");
}

TEST_P(Connection, AStopAfterTheCloseEndsWithTheClosingError) {
  StopSignal stop;
  auto run = asio::co_spawn(rt_->executor(), host_request_until_stopped(conn_, "run", std::nullopt, stop), asio::use_future);
  // Reading the request first proves it was written before the close, so the silence checked at
  // the end concerns the cancel alone.
  ASSERT_TRUE(peer_->read_body());
  close_connection(conn_, HostFailed{"gone"});
  stop.raise();
  EXPECT_EQ(describe(get(run)), "failed: gone");
  EXPECT_TRUE(peer_->stays_silent(std::chrono::milliseconds(100)));
}

TEST_P(Connection, AnswersToRequestsNotPendingFailTheConnection) {
  // Each id is pasted into the message as raw JSON, which is why the string case brings its own
  // quotes. Only an id that was issued and already answered, 3, gets the "twice" wording.
  const std::pair<std::string, std::string> cases[] = {
      {"3", "the node host answered request 3 twice"},
      {"9", "the node host answered request 9, which is not pending"},
      {"0", "the node host answered request 0, which is not pending"},
      {"-1", "the node host answered request -1, which is not pending"},
      {R"("abc")", R"(the node host answered request "abc", which is not pending)"},
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(id);
    // A case leaves its connection failed, so each one starts on a fresh connection whose ids
    // begin at 1 again.
    TearDown();
    SetUp();
    // Ids 1 to 4 issued; 3 answered; 4 still waits.
    std::vector<std::future<HostOutcome>> waiting;
    for (int i = 0; i < 4; ++i) {
      // Reading each message before the next request ties waiting[i] to id i + 1, so waiting[2] is
      // request 3 and waiting[3] is request 4.
      waiting.push_back(request("x"));
      ASSERT_TRUE(peer_->read_body());
    }
    peer_->send(R"({"jsonrpc":"2.0","id":3,"result":1})");
    EXPECT_EQ(describe(get(waiting[2])), "result 1");
    peer_->send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":1})");
    EXPECT_EQ(describe(get(waiting[3])), "failed: " + text);
    EXPECT_EQ(conn_state_read(conn_), HostRequestError(HostFailed{text}));
    // Later requests take no id and write nothing.
    EXPECT_EQ(describe(get(waiting[0])), "failed: " + text);
    auto late = request("y");
    EXPECT_EQ(describe(get(late)), "failed: " + text);
    // Four ids were issued, so the next is still 5: the late request was refused before it took
    // one.
    EXPECT_EQ(conn_next_id(conn_), 5);
  }
}

TEST_P(Connection, ALateAnswerIsDroppedAndTheConnectionStaysOpen) {
  StopSignal leave;
  auto left = asio::co_spawn(
      rt_->executor(),
      [c = conn_, leave]() -> asio::awaitable<int> {
        // The index tells who won: 0 is the host's answer, 1 the signal. The loser is abandoned,
        // which leaves request 1 issued with nobody waiting for it.
        auto won = co_await race(RaceOrder::Fixed, host_request(c, "slow", std::nullopt), wait_stopped(leave));
        co_return static_cast<int>(won.index());
      },
      asio::use_future);
  ASSERT_TRUE(peer_->read_body());
  leave.raise();  // the caller leaves once its request is out, before any answer
  EXPECT_EQ(get(left), 1);
  peer_->send(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
  auto next = request("next");
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":2,"method":"next"})");
  // This answer follows the late one in the same stream, so receiving it shows that the late one
  // was read and dropped without failing the connection.
  peer_->send(R"({"jsonrpc":"2.0","id":2,"result":2})");
  EXPECT_EQ(describe(get(next)), "result 2");
  EXPECT_TRUE(conn_is_open(conn_));
}

TEST_P(Connection, UnreadableMessagesAreAnsweredWhenTheyNameARequest) {
  struct Case {
    std::string body;
    std::string answer;  // the error response written back, or empty when the connection fails
    std::string failure;
  };
  // In the first case the stray 0xFF byte sits inside a string, so id 4 can still be read and gets
  // an error response. In the second it stands between tokens and the connection fails. Params of
  // 1 are neither an object nor an array, so request 7 is refused with -32600, while a message
  // with an id but no method, result or error fails the connection.
  const Case cases[] = {
      {"{\"id\": 4, \"method\": \"fa\xFFt\"}",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32700,"message":"the message is not I-JSON: it is not UTF-8"}})", ""},
      {"{\"id\": 4, \"method\": \"fact\" \xFF}", "",
       "the node host sent a message that is not I-JSON: it is not UTF-8"},
      {R"({"id": 1, "id": 2, "method": "fact")", "", "the node host sent a message that is not I-JSON: "},
      {R"({"jsonrpc":"2.0","id":7,"method":"fact","params":1})", "-32600", ""},
      {R"({"jsonrpc":"2.0","id":7,"params":1})", "",
       "the node host sent a message that is not JSON-RPC 2.0: "},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"garbled"}})", "",
       "the node host could not read a message: garbled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TearDown();
    SetUp();
    auto pending = request("x");
    ASSERT_TRUE(peer_->read_body());
    peer_->send(c.body);
    if (!c.answer.empty()) {
      auto reply = peer_->read_body();
      ASSERT_TRUE(reply);
      // A search rather than an equality, because one case lists only the error code it expects.
      EXPECT_NE(reply->find(c.answer), std::string::npos) << *reply;
      EXPECT_TRUE(conn_is_open(conn_));
      // The host's ids and the engine's are separate: refusing the host's request 4 or 7 leaves
      // the engine's own request 1 pending and answerable.
      peer_->send(R"({"jsonrpc":"2.0","id":1,"result":0})");
      EXPECT_EQ(describe(get(pending)), "result 0");
    } else {
      std::string outcome = describe(get(pending));
      // rfind with position 0 tests for a prefix only.
      EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find(c.failure), std::string::npos) << outcome;
      EXPECT_FALSE(conn_is_open(conn_));
    }
  }
}

TEST_P(Connection, MalformedFramesFailAndAnEndInsideAFrameCloses) {
  // The 8192 bytes hold no line end and must fail without waiting for more. The third case
  // promises 10 bytes and delivers 4, so the end of input falls inside the body; the next one ends
  // inside a header, and the last ends before a frame has begun.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(8192, 'a'), "failed: the node host sent a malformed frame: a frame header line is longer than 8 KiB"},
      {"Content-Length: x\r\n\r\n", R"(failed: the node host sent a malformed frame: a frame's Content-Length is not a number: "x")"},
      {"Content-Length: 10\r\n\r\n{\"a\"", "closed"},
      {"Content-Len", "closed"},
      {"", "closed"},
  };
  for (const auto& [bytes, outcome] : cases) {
    SCOPED_TRACE(outcome);
    TearDown();
    SetUp();
    std::vector<std::future<HostOutcome>> three;
    for (int i = 0; i < 3; ++i) three.push_back(request("x"));
    peer_->write(bytes);
    // Only the "closed" cases end the stream. Malformed input has to fail on its bytes alone, with
    // the stream still open.
    if (outcome == "closed") peer_->close_output();
    for (auto& f : three) EXPECT_EQ(describe(get(f)), outcome);
    EXPECT_TRUE(closed_soon());
    // The stored reason is wrapped as an error so that describe can print it the same way as a
    // request's outcome.
    EXPECT_EQ(describe(std::unexpected(conn_state_read(conn_))), outcome);
  }
}

TEST_P(Connection, TheFirstClosingReasonWins) {
  // close_connection returns the reason in force, not the one passed in, so later calls keep
  // reporting "first".
  EXPECT_EQ(close_connection(conn_, HostFailed{"first"}), HostRequestError(HostFailed{"first"}));
  EXPECT_EQ(close_connection(conn_, HostFailed{"second"}), HostRequestError(HostFailed{"first"}));
  EXPECT_EQ(close_connection(conn_, HostClosed{}), HostRequestError(HostFailed{"first"}));
  EXPECT_TRUE(closed_soon());  // at once on a closed connection
  TearDown();
  SetUp();
  // Ending a connection counts as a reason too: HostClosed is stored, and a later failure cannot
  // replace it.
  end_connection(conn_);
  EXPECT_EQ(close_connection(conn_, HostFailed{"later"}), HostRequestError(HostClosed{}));
  EXPECT_EQ(conn_state_failure(conn_), HostRequestError(HostClosed{}));
}

TEST_P(Connection, ClosingTheInputKeepsTheConnectionOpen) {
  auto earlier = request("x");
  ASSERT_TRUE(peer_->read_body());
  // Waiting for the close to finish makes the order certain before the next request is tried. Only
  // the writing direction ends; the reader carries on, which is how the earlier request still gets
  // its answer.
  asio::co_spawn(rt_->executor(), close_host_input(conn_), asio::use_future).get();
  EXPECT_TRUE(peer_->reads_end());
  auto refused = request("y");
  EXPECT_EQ(describe(get(refused)), "closed");
  EXPECT_TRUE(conn_is_open(conn_));
  EXPECT_EQ(conn_next_id(conn_), 3);  // the refused write used its id
  peer_->send(R"({"jsonrpc":"2.0","id":1,"result":"still read"})");
  EXPECT_EQ(describe(get(earlier)), R"(result "still read")");
  asio::co_spawn(rt_->executor(), close_host_input(conn_), asio::use_future).get();  // a second time is no error
}

TEST_P(Connection, AWriteToAHostThatStoppedReadingCloses) {
  // With the reading end gone, the write itself fails. That is reported as a plain close and not
  // as a failure with a text, and it closes the whole connection.
  peer_->close_input();
  auto f = request("x", json(R"({"pad":")" + std::string(1 << 20, 'p') + R"("})"));
  EXPECT_EQ(describe(get(f)), "closed");
  EXPECT_EQ(conn_state_read(conn_), HostRequestError(HostClosed{}));
}

TEST_P(Connection, HostRequestsRunSideBySideAndAnswersGoOutAsTheyFinish) {
  // The host picks its own ids, here a string and a number, and each must come back in the answer
  // with the same JSON type.
  peer_->send(R"({"jsonrpc":"2.0","id":"a","method":"first","params":{"k":1}})");
  peer_->send(R"({"jsonrpc":"2.0","method":"progress","params":{"text":"p1"}})");
  peer_->send(R"({"jsonrpc":"2.0","id":2,"method":"second"})");
  peer_->send(R"({"jsonrpc":"2.0","method":"progress"})");
  ASSERT_TRUE(testing::eventually([&] { return handler_->request_count() == 2; }));
  // Releasing the second request first shows that its answer is not held back behind the first,
  // which is still waiting at its gate.
  handler_->release(1);
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":2,"result":{"served":"second"}})");
  handler_->release(0);
  EXPECT_EQ(peer_->read_body(), R"({"jsonrpc":"2.0","id":"a","result":{"served":"first"}})");
  auto notes = handler_->notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].second, json(R"({"text":"p1"})"));
  // A notification without params reaches the handler as an empty optional, not as a JSON null.
  EXPECT_FALSE(notes[1].second.has_value());
}

TEST_P(Connection, BigMessagesCrossWhole) {
  // 3 << 20 is 3,145,728 bytes of text, sent once in each direction, so a message has to be put
  // together from many partial reads and writes.
  std::string big(3 << 20, 'b');
  auto f = request("echo", JsonValue(core::JsonObject{{"text", JsonValue(big)}}));
  auto body = peer_->read_json();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("params")->find("text")->as_text(), big);
  peer_->send(R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}");
  HostOutcome outcome = get(f);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->as_text(), big);
}

TEST(ConnectionToCat, EchoedRequestsAreRefusedAndClosingTheInputEndsIt) {
  auto rt = testing::start_runtime(2);
  core::SpawnRequest cat;
  cat.argv = {"/bin/cat"};
  cat.stdin_mode = core::StdioMode::Pipe;
  cat.stdout_mode = core::StdioMode::Pipe;
  auto child = core::spawn_process(cat);
  ASSERT_TRUE(child);
  // The child's output is the stream read from and its input the one written to. Both descriptors
  // are moved in, so the test keeps no copy that would hold cat's input open after the close.
  HostConnection conn = start_host_connection(
      rt->executor(), pipe_streams(std::move(child->stdout_fd), std::move(child->stdin_fd)), no_request_handler());
  auto outcome = asio::co_spawn(rt->executor(), host_request(conn, "describe", std::nullopt), asio::use_future);
  ASSERT_EQ(outcome.wait_for(testing::kPatience), std::future_status::ready);
  // Request 1 comes back from cat as a host request with id 1 and is refused with -32601. That
  // refusal is echoed in turn, now reads as the answer to the engine's own request 1, and settles
  // it.
  EXPECT_EQ(describe(outcome.get()), "rpc -32601 the engine serves no describe here");
  // End of input makes cat exit, which ends its output, and the reader then closes the connection
  // with HostClosed.
  asio::co_spawn(rt->executor(), close_host_input(conn), asio::use_future).get();
  auto closed = asio::co_spawn(rt->executor(), [conn]() -> asio::awaitable<bool> { co_return co_await wait_until_closed(conn); },
                               asio::use_future);
  ASSERT_EQ(closed.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(conn_state_read(conn), HostRequestError(HostClosed{}));
  // Collects the child's exit status, so no zombie process is left behind.
  auto exit = core::wait_child(child->pid);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST(ConnectionRecord, TheReaderRunsOnWithoutTheOwnersHandle) {
  auto rt = testing::start_runtime(1);
  auto [streams, peer] = RawPeer::open(Transport::Pipes);
  // The lambda runs at once and its handle dies when it returns. Only the wait object gets out, so
  // from here the test itself keeps no connection handle.
  FlagWait wait = [&] {
    HostConnection conn = start_host_connection(rt->executor(), std::move(streams), no_request_handler());
    return wait_until_closed(conn);
  }();
  peer.close_output();  // the reader ends, and with it the last handle
  // The lambda is mutable so that the captured wait can be moved out of it into the co_await.
  auto seen = asio::co_spawn(rt->executor(), [w = std::move(wait)]() mutable -> asio::awaitable<bool> { co_return co_await std::move(w); },
                             asio::use_future);
  ASSERT_EQ(seen.wait_for(testing::kPatience), std::future_status::ready);
  // The reader, holding the last handle, closed the connection before it let go.
  EXPECT_TRUE(seen.get());
}

}  // namespace
}  // namespace zu::runtime

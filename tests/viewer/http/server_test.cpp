// The server over real loopback sockets, with one and with four serving threads: framing, limits,
// time-outs, file bodies, the guard on the wire, stopping and cancelling.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "gate.hpp"
#include "raw_client.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/server.hpp"

namespace zu::viewer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Gate;
using testing::RawClient;

// Bytes repeat every 251, which does not divide the usual power-of-two buffer sizes, so a block
// sent twice or from the wrong offset changes the content. Byte 1000, where /slice begins, is 1000
// - 3 * 251 = 247.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Opens the file anew on each call, so answers do not share a descriptor.
std::shared_ptr<const core::UniqueFd> open_file(const std::string& path) {
  return std::make_shared<const core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Runs a real server for each test. The parameter is the number of threads that run the
// io_context; with one thread, a handler that blocked would stop every connection. SetUp makes
// files, pool and threads but no server: a test calls start itself, so that it can set limits
// first. Server and pool are taken down before the threads are joined, because their unfinished
// coroutines need those threads.
class ServerTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The process number separates test processes, and the counter separates the tests within one.
    dir_ = std::filesystem::temp_directory_path() /
           ("zu-http-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file", std::ios::binary) << pattern(10000);
    int big = ::open((dir_ / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // 64 << 20 is 67108864 bytes, far more than the socket buffers of a client that does not read
    // are meant to hold.
    ASSERT_EQ(::ftruncate(big, 64 << 20), 0);  // sparse: reads cost no disk
    ::close(big);
    auto pool = BlockingPool::start();
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    // The threads start before there is anything to serve; work_ keeps run() from returning at
    // once.
    for (int i = 0; i < GetParam(); ++i) threads_.emplace_back([this] { context_.run(); });
  }

  // The order matters. The gate opens first, since a /slow task still waiting on it would hold up
  // both the server's end and the pool's. The server goes next, while pool and threads still run
  // to finish its coroutines. Only then does work_ let go, so that run() can return and the joins
  // end.
  void TearDown() override {
    gate_.open();
    // Empty when a test failed before the server was up.
    if (server_) {
      server_->cancel();
      EXPECT_TRUE(server_->wait_for(10s));
      server_.reset();
    }
    pool_->stop();
    work_.reset();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  Handler text(std::string body) {
    return [body](Request&, const RouteParams&) -> asio::awaitable<Answer> { co_return plain_answer(200, body); };
  }
  // Opens the file for each request and promises offset and length without comparing them with the
  // file's real size, which /short relies on.
  Handler file(std::string name, std::uint64_t offset, std::uint64_t length) {
    return [this, name, offset, length](Request&, const RouteParams&) -> asio::awaitable<Answer> {
      Answer a;
      a.add_header("content-type", "application/octet-stream");
      a.body = FileSlice{open_file((dir_ / name).string()), offset, length};
      co_return a;
    };
  }

  // Binds to a port the system chooses, so tests do not collide. It uses ASSERT, which returns
  // from this function alone; a test goes on after a failed start.
  void start(ServerLimits limits = {}) {
    auto listener = LoopbackListener::bind(0);
    ASSERT_TRUE(listener.has_value());
    // Port, authority and descriptor flags are read now because the listener is moved into the
    // server below.
    port_ = listener->port();
    authority_ = listener->authority();
    listener_fd_flags_ = ::fcntl(listener->fd(), F_GETFD);
    Router r;
    // /slice covers bytes 1000 to 5999 of the file. /short promises 20000 bytes of a file that has
    // 10000, and /big is large enough to stall a client that does not read.
    r.get("/hello", text("hello"))
        .get("/file", file("file", 0, 10000))
        .get("/slice", file("file", 1000, 5000))
        .get("/short", file("file", 0, 20000))
        .get("/big", file("big", 0, 64 << 20))
        .get("/slow",
             [this](Request&, const RouteParams&) -> asio::awaitable<Answer> {
               // Counted before the wait, so a test that sees 1 knows that the handler has begun
               // and its answer is still outstanding.
               ++slow_started_;
               auto wait_for_gate = [this] { gate_.wait(); };
               // The blocking wait runs in the pool while the coroutine is suspended, so even a
               // single serving thread stays free for other connections.
               auto done = co_await pool_->run(wait_for_gate);
               co_return plain_answer(done ? 200 : 500, "slow");
             })
        .get("/not-modified",
             [](Request&, const RouteParams&) -> asio::awaitable<Answer> {
               Answer a;
               a.status = 304;
               a.add_header("etag", "\"abc\"");
               co_return a;
             })
        .get("/unsatisfiable",
             [](Request&, const RouteParams&) -> asio::awaitable<Answer> {
               Answer a;
               a.status = 416;
               a.add_header("content-range", "bytes */10");
               co_return a;
             })
        .get("/throws", [](Request&, const RouteParams&) -> asio::awaitable<Answer> {
          // The co_return that is never reached makes this lambda a coroutine, so the exception
          // comes out where the answer is awaited. Without it the throw would happen in the call
          // itself.
          throw std::runtime_error("handler fault");
          co_return plain_answer(200, "never");
        })
        .get("/api/artifacts/{digest}",
             [](Request&, const RouteParams& p) -> asio::awaitable<Answer> {
               co_return plain_answer(200, std::string(*p.get("digest")));
             })
        .route("POST", "/echo",
               [](Request& q, const RouteParams&) -> asio::awaitable<Answer> {
                 // Answers with the size of the body, which shows that it arrived whole without
                 // sending it back.
                 co_return plain_answer(200, std::to_string(q.body.size()));
               })
        .fallback([](Request& q, const RouteParams&) -> asio::awaitable<Answer> {
          co_return plain_answer(200, "fallback " + std::string(q.path()));
        });
    // The guard needs the authority with the real port, so the router can be finished only after
    // the bind.
    r.layer(loopback_guard(authority_));
    auto server = HttpServer::start(context_.get_executor(), std::move(*listener), Router::share(std::move(r)), *pool_, limits);
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  std::string get(const std::string& path, const std::string& extra = "") { return testing::get(path, authority_, extra); }

  // One request on a fresh connection.
  std::optional<testing::RawAnswer> fetch(const std::string& path) {
    // The client closes its connection when this returns, so repeated calls do not gather open
    // connections on the client's side.
    RawClient c(port_);
    if (!c.send(get(path))) return std::nullopt;
    return c.read_answer();
  }

  // Asks every 5 ms until the condition holds or the limit passes. The last call after the loop
  // catches a condition that came true during the final sleep. Meant for what the server does on
  // its own threads, which a test cannot await directly.
  template <typename P>
  bool eventually(P p, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return p();
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  asio::io_context context_;
  // Built from context_, so it has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::string authority_;
  int listener_fd_flags_ = 0;
  Gate gate_;
  // Atomic because handlers raise it on a serving thread while the test reads it on its own.
  std::atomic<int> slow_started_{0};
};

// Both requests go out in one write, so the server has to keep the bytes behind the first request
// and serve them as the second. The third request then shows that the connection is still usable.
TEST_P(ServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send(get("/hello") + get("/api/artifacts/%61b")));
  auto first = c.read_answer();
  auto second = c.read_answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->field("content-length").value_or(""), "5");
  // HTTP/1.1 keeps a connection open by default, so the field is left out; the HTTP/1.0 test below
  // expects it.
  EXPECT_FALSE(first->field("connection"));
  EXPECT_EQ(second->body, "ab");
  EXPECT_EQ(second->field("x-content-type-options").value_or(""), "nosniff");
  ASSERT_TRUE(c.send(get("/missing?x=1")));
  auto third = c.read_answer();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "fallback /missing");
}

// The default is the reverse of HTTP/1.1: without a request to keep alive the server says close
// and closes. A second request on the kept connection shows that the promise holds.
TEST_P(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  start();
  RawClient once(port_);
  ASSERT_TRUE(once.send("GET /hello HTTP/1.0\r\nHost: " + authority_ + "\r\n\r\n"));
  auto a = once.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(a->field("connection").value_or(""), "close");
  EXPECT_TRUE(once.closed_within(2s));

  RawClient kept(port_);
  std::string request = "GET /hello HTTP/1.0\r\nHost: " + authority_ + "\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_TRUE(kept.send(request));
  auto b = kept.read_answer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->field("connection").value_or(""), "keep-alive");
  ASSERT_TRUE(kept.send(request));
  EXPECT_TRUE(kept.read_answer());
}

TEST_P(ServerTest, GuardOnTheWire) {
  start();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string host = "Host: " + authority_ + "\r\n";
  // Sends as bytes what the guard's own tests pass in as ready requests, so it also covers
  // parsing. A 403 comes from the guard for a request that could be read; a 400 is given before
  // that, for one that could not be accepted at all. In a\x01z the z also ends the hex escape; a
  // letter from a to f there would become part of it.
  const std::vector<Case> cases = {
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 403},
      {"two Hosts, bound first", "GET /hello HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 200},
      {"two Hosts, bound second", "GET /hello HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 403},
      {"Host with bytes 0x80-0xFF", "GET /hello HTTP/1.1\r\nHost: " + authority_ + "\x80\xFF\r\n\r\n", 403},
      {"Origin with bytes 0x80-0xFF counts as absent", "GET /hello HTTP/1.1\r\n" + host + "Origin: \xC3\xA9\r\n\r\n", 200},
      {"cross-site", "GET /hello HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"control byte in a field", "GET /hello HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n\r\n", 400},
      {"absolute form", "GET http://" + authority_ + "/hello HTTP/1.1\r\n" + host + "\r\n", 200},
      {"absolute form elsewhere", "GET http://evil.example/hello HTTP/1.1\r\n" + host + "\r\n", 403},
      {"absolute form over https", "GET https://" + authority_ + "/hello HTTP/1.1\r\n" + host + "\r\n", 400},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"not HTTP at all", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    auto a = client.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a->body, R"({"error":"This viewer accepts same-origin loopback requests only."})");
    }
    // After a malformed request it is unclear where the next one would start, so the connection
    // has to end.
    if (c.status == 400) {
      EXPECT_EQ(a->field("connection").value_or(""), "close");
      EXPECT_TRUE(client.closed_within(2s));
    }
  }
}

// Takes each default limit from both sides: heads of 15360 and 17408 padding bytes give 200 and
// 431, bodies of 60000 and 70000 bytes give 200 and 413.
TEST_P(ServerTest, HeadAndBodyLimits) {
  start();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string host = "Host: " + authority_ + "\r\n";
  const std::vector<Case> cases = {
      {"15 KiB head", "GET /hello HTTP/1.1\r\n" + host + "X-Pad: " + std::string(15 * 1024, 'a') + "\r\n\r\n", 200},
      {"17 KiB head", "GET /hello HTTP/1.1\r\n" + host + "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
      {"60 KB body", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 60000\r\n\r\n" + std::string(60000, 'b'), 200},
      {"70 KB body", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    client.send(c.request);  // the server may stop reading a refused request early
    auto a = client.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    // The rest of a refused request may still be on its way and must not be read as a new one, so
    // the connection closes.
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_within(3s));
    }
  }
}

// Uses one connection for the whole file, the slice, HEAD and a text answer, so a body that was a
// byte too long or too short would spoil the answer after it.
TEST_P(ServerTest, FileBodiesAndHead) {
  start();
  const std::string content = pattern(10000);
  RawClient c(port_);
  ASSERT_TRUE(c.send(get("/file")));
  auto whole = c.read_answer();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->field("content-length").value_or(""), "10000");
  EXPECT_EQ(whole->body, content);

  ASSERT_TRUE(c.send(get("/slice")));
  auto slice = c.read_answer();
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->body, content.substr(1000, 5000));

  // HEAD sends the GET head and no body: the next answer on the connection starts right after it.
  ASSERT_TRUE(c.send("HEAD /file HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n" + get("/hello")));
  auto head = c.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->field("content-length").value_or(""), "10000");
  auto next = c.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");

  // A file shorter than its answer promised ends the connection after what could be read.
  RawClient s(port_);
  ASSERT_TRUE(s.send(get("/short")));
  // The head promises 20000 bytes and at most 10000 can come, so read_answer never gets its full
  // body and returns nothing.
  EXPECT_FALSE(s.read_answer(false, 3s));
}

// Five requests go out in one write, and the answers are read by their lengths. A stray body byte
// after the 304, the 416 or the HEAD answer would make the next status line unreadable.
TEST_P(ServerTest, FramingOfAnswersWithoutBodies) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send(get("/not-modified") + get("/unsatisfiable") +
                     "HEAD /hello HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n" + get("/throws") + get("/hello")));
  auto not_modified = c.read_answer();
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304);
  // A 304 leaves the length out, while the empty 416 has to state 0, or a client could not tell
  // where the answer ends.
  EXPECT_FALSE(not_modified->field("content-length"));
  EXPECT_EQ(not_modified->field("etag").value_or(""), "\"abc\"");
  auto unsatisfiable = c.read_answer();
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(unsatisfiable->status, 416);
  EXPECT_EQ(unsatisfiable->field("content-length").value_or(""), "0");
  auto head = c.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->field("content-length").value_or(""), "5");
  // A handler that throws costs its own request a 500; the connection goes on and answers the next
  // one.
  auto thrown = c.read_answer();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  auto last = c.read_answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "hello");
}

// Uses the default cap of 256 connections, so 300 clients are 44 too many. None is refused: places
// come free as connections that have had their answer are closed, the longest idle first.
TEST_P(ServerTest, AtTheCapNewClientsTakeThePlacesOfTheLongestIdle) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  // The first is answered before the others come, so it is idle the longest.
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    // Says only that the system completed the handshake; the server may not have accepted the
    // connection yet.
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(get("/hello")));
    if (i == 0) {
      auto a = clients[0]->read_answer();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "hello");
    }
  }
  // Every client is answered: the 44 beyond the cap once as many kept-alive connections fell idle.
  for (int i = 1; i < 300; ++i) {
    auto a = clients[i]->read_answer();
    ASSERT_TRUE(a) << "client " << i;
    EXPECT_EQ(a->body, "hello");
  }
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 256u; }));
  EXPECT_TRUE(clients[0]->closed_within(1s));
  EXPECT_FALSE(clients[299]->closed_within(100ms));
}

// Clients that trickle a request head in are what goes first at the cap, before a client idle between
// its requests; with every place taken by them, a whole request is still answered at once.
TEST_P(ServerTest, AtTheCapHeadsThatHaveNotCompletedGoFirst) {
  ServerLimits limits;
  limits.connections = 8;
  // Head and request times are far longer than the 2 s checked at the end, so no place can come
  // free through a time-out and only eviction explains the answers.
  limits.head_time = 20s;
  limits.request_time = 30s;
  start(limits);
  RawClient kept(port_);
  ASSERT_TRUE(kept.send(get("/hello")));
  ASSERT_TRUE(kept.read_answer());
  std::vector<std::unique_ptr<RawClient>> trickling;
  auto trickle = [&] {
    trickling.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(trickling.back()->send("GET /hello HTTP/1.1\r\nX-Slow: 1\r\n"));
  };
  // Together with the kept client these 7 take all 8 places.
  for (int i = 0; i < 7; ++i) trickle();
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 8u; }));
  auto began = std::chrono::steady_clock::now();
  auto a = fetch("/hello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
  EXPECT_TRUE(trickling.front()->closed_within(1s)) << "the head begun longest ago";
  EXPECT_FALSE(kept.closed_within(100ms)) << "an idle client stays while heads are trickled in";
  // These 12 are more than the whole cap, so the places are again under pressure from unfinished
  // heads when the next requests come.
  for (int i = 0; i < 12; ++i) trickle();
  for (int i = 0; i < 3; ++i) {
    auto again = fetch("/hello");
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "hello");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // far from any head's time
  EXPECT_TRUE(eventually([&] { return server_->open_connections() <= 8u; }));
}

// Clients that connect and send nothing take every place, with 32 more waiting behind the cap of
// 8. New requests have to be answered well inside the 2 s head time, so silent connections must
// give way rather than run out.
TEST_P(ServerTest, SilentClientsKeepNoOneOut) {
  ServerLimits limits;
  limits.connections = 8;
  limits.head_time = 2s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Waits until the cap is reached; before that a quick answer would prove nothing.
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 8; }));
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto a = fetch("/hello");
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "hello");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // not after a silent client's head time
  EXPECT_LE(server_->open_connections(), 8u);
  EXPECT_TRUE(silent.front()->closed_within(100ms));  // the longest idle made room first
}

TEST_P(ServerTest, ClientStalledMidFileIsDroppedWhileOthersAreAnswered) {
  ServerLimits limits;
  limits.write_stall_time = 300ms;
  start(limits);
  // The small receive buffer and the 64 MiB file make the server's write block soon, as this
  // client does not read.
  RawClient stalled(port_, 4096);
  ASSERT_TRUE(stalled.send(get("/big")));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto a = fetch("/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hello");
  }
  // With one serving thread this holds only if the stalled write does not occupy the thread.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
  // Reads off what was still in the buffers first and then sees the end of the stream.
  EXPECT_TRUE(stalled.closed_within(10s));
}

// The three limits are set well apart, so the moment of closing tells which of them acted.
TEST_P(ServerTest, HeadRequestAndIdleTimeLimits) {
  ServerLimits limits;
  limits.head_time = 300ms;
  limits.request_time = 600ms;
  limits.idle_time = 1200ms;
  start(limits);
  using Clock = std::chrono::steady_clock;
  // What each client sends, and within which span after it connected the server closes it.
  const struct {
    std::string name, bytes;
    std::chrono::milliseconds earliest, latest;
  } cases[] = {
      {"silent", "", 250ms, 1000ms},
      {"a head never finished", "GET /hello HTTP/1.1\r\nHo", 250ms, 1000ms},
      {"a body never finished",
       "POST /echo HTTP/1.1\r\nHost: " + authority_ + "\r\nContent-Length: 9\r\n\r\nabc", 550ms, 1300ms},
  };
  for (const auto& c : cases) {
    // Taken before connecting, so the time measured cannot come out shorter than the server's own
    // wait.
    auto began = Clock::now();
    RawClient client(port_);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.send(c.bytes)) << c.name;
    }
    EXPECT_TRUE(client.closed_within(3s)) << c.name;
    auto took = Clock::now() - began;
    EXPECT_GE(took, c.earliest) << c.name;
    EXPECT_LE(took, c.latest) << c.name;
  }

  // Once answered, a kept-alive connection waits the idle time for its next request.
  RawClient after(port_);
  ASSERT_TRUE(after.send(get("/hello")));
  ASSERT_TRUE(after.read_answer());
  // 600 ms is past the head time of 300 ms, so staying open shows that an answered connection is
  // under the longer idle time.
  EXPECT_FALSE(after.closed_within(600ms));
  EXPECT_TRUE(after.closed_within(3s));
}

TEST_P(ServerTest, GracefulStopClosesIdleAtOnceAndFinishesAnswersInFlight) {
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.read_answer());
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(get("/slow")));
  // Shutting down before the handler has begun would test something else, a request that may not
  // have been read yet.
  ASSERT_TRUE(eventually([&] { return slow_started_ == 1; }));

  server_->shutdown();
  EXPECT_TRUE(idle.closed_within(2s));  // not after the idle time of a minute
  // Makes a new client on each try, since the listener may close a moment after shutdown returns.
  EXPECT_TRUE(eventually([&] {
    RawClient late(port_);
    return !late.connected();
  }, 2s));
  // The answer in flight still holds the server; opening the gate is what lets it finish.
  EXPECT_FALSE(server_->finished());
  gate_.open();
  auto a = busy.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slow");
  // The connection was kept alive by default, so the close field shows that the server applies the
  // stop to an answer begun before it.
  EXPECT_EQ(a->field("connection").value_or(""), "close");
  EXPECT_TRUE(busy.closed_within(2s));
  EXPECT_TRUE(server_->wait_for(5s));
}

// Unlike a graceful stop, cancel closes the busy connection without its answer. The sockets go at
// once, but wait_for stays false until the handler has come back from the pool, since it still
// uses what the fixture owns.
TEST_P(ServerTest, CancelClosesEverySocketAndWaitsForItsCoroutines) {
  start();
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(eventually([&] { return slow_started_ == 1; }));
  RawClient idle(port_);
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
  server_->cancel();
  EXPECT_TRUE(busy.closed_within(2s));
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_FALSE(server_->wait_for(100ms));  // the handler still waits on its blocking task
  gate_.open();
  EXPECT_TRUE(server_->wait_for(5s));
}

// Looks at every socket in the process through /proc/self/fd, so it covers accepted connections,
// which a test has no other handle on. A socket without the flag would pass to any program the
// process starts.
TEST_P(ServerTest, EverySocketIsCloseOnExec) {
  start();
  EXPECT_TRUE(listener_fd_flags_ & FD_CLOEXEC);
  RawClient c(port_);
  ASSERT_TRUE(c.send(get("/hello")));
  ASSERT_TRUE(c.read_answer());
  int sockets = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (auto* e = ::readdir(d)) {
    // Skips the entries for the folder itself and its parent, which are no descriptor numbers.
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    // readlink writes no terminator, so the array starts as zeros and one byte is held back.
    char link[256] = {};
    std::string path = "/proc/self/fd/" + std::string(e->d_name);
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::string(link).rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  ::closedir(d);
  EXPECT_GE(sockets, 3);  // listener, the server's end and the client's end
}

TEST_P(ServerTest, FailedAcceptsDoNotEndTheServer) {
  start();
  // Fill every free descriptor number and cap the table, so the server's accept finds no number left.
  std::vector<int> fillers;
  // New descriptors get the lowest free number, so this closes all gaps below the last one. It
  // ends when the table is full or a number passes 4096, which keeps it short where the limit is
  // high.
  for (;;) {
    int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (f < 0) break;
    fillers.push_back(f);
    if (f > 4096) break;
  }
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int highest = fillers.back();
  rlimit capped = old;
  // The limit is one more than the highest number allowed. If the last filler is 4097, a limit of
  // 4098 leaves 0 to 4097, all of them taken.
  capped.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &capped), 0);
  ::close(fillers.back());  // one number for the client's own socket
  fillers.pop_back();
  // Connecting works although the server cannot accept: the system completes the handshake and
  // keeps the connection in the listener's queue.
  auto client = std::make_unique<RawClient>(port_);
  bool client_made = client->connected();
  if (client_made) client_made = client->send(get("/hello"));
  std::this_thread::sleep_for(300ms);  // the server meets a full table and backs off meanwhile
  std::size_t early = client_made ? client->drain_available() : 0;
  // The descriptors and the limit are restored before the first check that can end the test, so a
  // failure does not leave later tests without descriptors.
  for (int f : fillers) ::close(f);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(client_made);
  // An early answer would mean that the server had found a free number after all and the case was
  // not tested.
  EXPECT_EQ(early, 0u);
  // The same connection that waited in the queue is answered, so the server took up accepting
  // again without the client trying anew.
  auto a = client->read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
  auto b = fetch("/hello");
  ASSERT_TRUE(b);
}

// Every test above runs twice, and the names end in 1_threads and 4_threads.
INSTANTIATE_TEST_SUITE_P(Workers, ServerTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// Port 0 lets the system choose, and the listener has to report the number it really got. The
// first listener stays alive to the end, so binding its port again has to fail, and the error
// names both the step and the cause.
TEST(LoopbackListener, PortZeroChoosesAndAHeldPortFails) {
  auto first = LoopbackListener::bind(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->port(), 0);
  EXPECT_EQ(first->authority(), "127.0.0.1:" + std::to_string(first->port()));
  EXPECT_EQ(first->url(), "http://127.0.0.1:" + std::to_string(first->port()) + "/");
  auto second = LoopbackListener::bind(first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().step, ListenStep::Bind);
  EXPECT_EQ(second.error().error, std::errc::address_in_use);
}

}  // namespace
}  // namespace zu::viewer

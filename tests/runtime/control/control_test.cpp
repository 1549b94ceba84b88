// The run-control listener on a real Unix socket, the user id cell, and the client's bounded exchange.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "../../core/temp_tree.hpp"
#include "../async/test_support.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/control/bounded_exchange.hpp"
#include "runtime/control/control_listener.hpp"
#include "runtime/control/user_id.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// White space around the number and one leading plus are allowed, and the value must fit 32 bits:
// 4294967295 is the largest, one more is refused. Each failure gives the same "unavailable",
// whatever its cause. The flag in IdOutput counts too: with false, even a good "1000" is refused.
TEST(UserId, ReadsDigitsOnly) {
  const std::pair<std::optional<IdOutput>, std::expected<std::uint32_t, std::string>> cases[] = {
      {IdOutput{true, "1000\n"}, 1000u},
      {IdOutput{true, "+1000"}, 1000u},
      {IdOutput{true, "  42 \t"}, 42u},
      {IdOutput{true, "\u00a042\u2003"}, 42u},  // Unicode white space
      {IdOutput{true, "4294967295"}, 4294967295u},
      {IdOutput{true, "4294967296"}, std::unexpected(std::string("unavailable"))},
      {IdOutput{true, "-1"}, std::unexpected(std::string("unavailable"))},
      {IdOutput{true, "42abc"}, std::unexpected(std::string("unavailable"))},
      {IdOutput{true, "+"}, std::unexpected(std::string("unavailable"))},
      {IdOutput{true, ""}, std::unexpected(std::string("unavailable"))},
      {IdOutput{true, "4\xff"}, std::unexpected(std::string("unavailable"))},
      {IdOutput{false, "1000"}, std::unexpected(std::string("unavailable"))},
      {std::nullopt, std::unexpected(std::string("unavailable"))},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(parse_user_id(output), expected) << (output ? output->stdout_text : "(none)");
}

TEST(UserId, IsLearntOncePerProcess) {
  // A cell of its own, so the failure stored here does not touch the one behind current_user_id().
  UserIdCell failing;
  int runs = 0;
  IdRunner broken = [&] {
    ++runs;
    return std::optional<IdOutput>();
  };
  EXPECT_EQ(failing.get(broken), std::unexpected(std::string("unavailable")));
  EXPECT_EQ(failing.get(broken), std::unexpected(std::string("unavailable")));
  EXPECT_EQ(runs, 1);  // a failure is not retried
  EXPECT_EQ(current_user_id(), ::getuid());
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so an accept with no connection waiting returns EAGAIN and does not hold up
    // the listener's loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    socket_.reset(fd);
    sockaddr_un address = address_of();
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // From here on clients can connect even before start() is called, because the kernel queues
    // them until they are accepted.
    ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
  }
  void TearDown() override {
    // The flag must be raised before the join, or the join would wait for a loop that has no
    // reason to end. Tests that join the thread themselves reset thread_, so it is not joined
    // twice.
    stop_->store(true);
    if (thread_) thread_->join();
  }
  sockaddr_un address_of() {
    // Zeroed first, so the path copied below without its terminator still ends in a zero byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (tree_ / "owner.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return address;
  }
  core::UniqueFd connect_client() {
    core::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = address_of();
    // A failed connection gives an empty descriptor, which lets a test check that the socket is
    // gone.
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return core::UniqueFd();
    return client;
  }
  // A client that sends its request whole: the bytes, then the end of its writing side.
  core::UniqueFd ask_client(std::string_view request = "ask") {
    core::UniqueFd client = connect_client();
    if (!client) return client;
    if (::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return core::UniqueFd();
    ::shutdown(client.get(), SHUT_WR);
    return client;
  }
  // Starts the thread; every request "ask" is answered "ok <n>" (anything else unanswered), and the
  // thread's mask is recorded.
  void start(std::function<int(int)> accept = {}, core::UniqueFd wake = {}) {
    ControlListener l;
    l.listener_stop = stop_;
    // The listener takes over the socket, so start() can be called once per test, and the socket
    // closes with the listener.
    l.socket = std::move(socket_);
    l.wake = std::move(wake);
    l.accept_connection = std::move(accept);
    // Eight bytes let "ask" through with its 3 and stop "ask ask ask" with its 11.
    l.request_limit = 8;
    l.answer = [this](std::string_view request) -> std::optional<std::string> {
      // This runs on the listener's thread, so the mask read here is that thread's. With a null
      // set, pthread_sigmask changes nothing and only reports.
      sigset_t mask;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocked_ = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM);
      if (request != "ask") return std::nullopt;
      return "ok " + std::to_string(++served_) + "\n";
    };
    auto thread = start_control_listener(std::move(l));
    ASSERT_TRUE(thread);
    thread_.emplace(std::move(*thread));
  }
  // Reads until the peer closes, so it also waits for that close. An empty result means that the
  // connection was closed unanswered.
  static std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  core::testing::TempTree tree_;
  core::UniqueFd socket_;
  // Shared with the listener, so the test can raise it while the thread runs.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::NamedThread> thread_;
  // Atomic, as is the flag below, because the listener's thread writes them and the test reads
  // them.
  std::atomic<int> served_{0};
  std::atomic<bool> blocked_{false};
};

TEST_F(Listener, TheCloseOfItsWakePipeEndsTheLoopWithoutTheFlag) {
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  core::UniqueFd write_end(wake[1]);
  start({}, core::UniqueFd(wake[0]));
  core::UniqueFd a = ask_client();
  ASSERT_TRUE(a);
  EXPECT_EQ(read_all(a.get()), "ok 1\n") << "the wake pipe left open changes nothing";
  // Closing the only write end makes the read end report a hang-up, which wakes the listener's
  // poll.
  write_end.reset();
  thread_->join();  // would wait for ever on a loop that polls only its sockets and the flag
  thread_.reset();
  EXPECT_FALSE(stop_->load());
}

TEST_F(Listener, AnswersEachRequestWithTheTerminationSignalsBlocked) {
  start();
  core::UniqueFd a = ask_client(), b = ask_client();
  ASSERT_TRUE(a && b);
  std::string first = read_all(a.get()), second = read_all(b.get());
  // Both clients are connected before either answer is read, and the order in which they are
  // served is not fixed, so either numbering is right.
  EXPECT_EQ(first + second == "ok 1\nok 2\n" || first + second == "ok 2\nok 1\n", true) << first << second;
  EXPECT_TRUE(blocked_);
  // Unreadable requests and requests past the limit are closed unanswered.
  for (std::string_view request : {"no", "ask ask ask", ""}) {
    core::UniqueFd c = ask_client(request);
    ASSERT_TRUE(c);
    EXPECT_EQ(read_all(c.get()), "") << request;
  }
  stop_->store(true);
  thread_->join();
  thread_.reset();
  EXPECT_FALSE(connect_client());  // the socket is closed with the thread
}

TEST_F(Listener, SilentClientsDelayNoOneWhoSpeaks) {
  using Clock = std::chrono::steady_clock;
  start();
  const auto began = Clock::now();
  std::vector<core::UniqueFd> silent;
  // Four more than the cap, so the oldest connections have to be given up while the newest stay
  // open.
  for (std::size_t i = 0; i < kControlOpenConnections + 4; ++i) {
    silent.push_back(connect_client());
    ASSERT_TRUE(silent.back());
  }
  core::UniqueFd speaker = ask_client();
  ASSERT_TRUE(speaker);
  EXPECT_EQ(read_all(speaker.get()), "ok 1\n");
  // The oldest gave way to the newer ones at the cap; the rest are closed at the end of their second.
  EXPECT_EQ(read_all(silent.front().get()), "");
  // Well before one second has passed, so the first client was pushed out by newer ones and did
  // not run into its time limit.
  EXPECT_LT(Clock::now() - began, 900ms);
  EXPECT_EQ(read_all(silent.back().get()), "");
  // The newest silent client was kept until its second ended. The lower bound shows that it was
  // not dropped early, the upper one that it was not kept for good.
  EXPECT_GE(Clock::now() - began, 900ms);
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_EQ(served_, 1);
}

TEST_F(Listener, AStopAlreadyRaisedAcceptsNothing) {
  // Raised before the thread exists, so the loop has to look at the flag on its own; the join
  // below returns only if it does.
  stop_->store(true);
  start();
  thread_->join();
  thread_.reset();
  EXPECT_EQ(served_, 0);
}

TEST_F(Listener, InterruptedAndAbortedAcceptsAreRetriedAndOtherFailuresEndIt) {
  std::mutex m;
  // Each entry is the errno of one accept call, and 0 stands for a real connection. The first
  // three must be retried to reach the 0, and EMFILE ends the loop, which makes exactly five
  // calls.
  std::deque<int> script = {EINTR, ECONNABORTED, EAGAIN, 0, EMFILE};
  std::atomic<int> calls{0};
  start([&](int listening) {
    ++calls;
    int e;
    {
      std::lock_guard lock(m);
      if (script.empty()) return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      e = script.front();
      script.pop_front();
    }
    if (e == 0) {  // a real connection with its request, made here so it is waiting
      // Connecting works from inside the accept callback because the kernel completes it in the
      // queue, so the accept on the next line finds it waiting.
      core::UniqueFd client = ask_client();
      int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      // The listener cannot answer while this callback runs, so another thread reads the answer.
      // It takes over the descriptor and closes it when the listener has closed its end.
      std::thread([c = client.release()] {
        char buffer[16];
        while (::read(c, buffer, sizeof buffer) > 0) {
        }
        ::close(c);
      }).detach();
      return fd;
    }
    errno = e;
    return -1;
  });
  thread_->join();  // ended by EMFILE, without the stop, once the connection it had was answered
  thread_.reset();
  EXPECT_EQ(served_, 1);
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(stop_->load());
}

// The folder and the socket are opened to everyone, so the file system lets the other user connect
// and the refusal has to come from the listener itself.
TEST_F(Listener, APeerOfAnotherUserIsClosedUnanswered) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  ::chmod(tree_.root().c_str(), 0777);
  ::chmod((tree_ / "owner.sock").c_str(), 0777);
  // Built before the fork, because making the path allocates memory, which the child must not do.
  const sockaddr_un address = address_of();
  pid_t child = ::fork();
  if (child == 0) {  // system calls only: other threads may hold locks
    // The group is changed first: after setuid the process no longer has the right to change it.
    // The exit codes 3, 4 and 5 tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    char buffer[16];
    ::_exit(::read(client, buffer, sizeof buffer) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(served_, 0);
  // The listener goes on after the refusal, and the number 1 shows that the other user's
  // connection was never counted as a request.
  core::UniqueFd own = ask_client();
  EXPECT_EQ(read_all(own.get()), "ok 1\n");
}

TEST(BoundedExchange, AtMostOneSecond) {
  using std::chrono::nanoseconds;
  // The limit is the smaller of the time asked for and one second: 500ms stays, one nanosecond
  // over a second is cut to 1s, and zero stays zero.
  EXPECT_EQ(effective_exchange_limit(500ms), 500ms);
  EXPECT_EQ(effective_exchange_limit(1s), 1s);
  EXPECT_EQ(effective_exchange_limit(1s + nanoseconds(1)), 1s);
  EXPECT_EQ(effective_exchange_limit(30s), 1s);
  EXPECT_EQ(effective_exchange_limit(nanoseconds(0)), nanoseconds(0));

  auto rt = testing::start_runtime(1);
  auto quick = testing::run_on(rt->executor(), []() -> asio::awaitable<std::variant<int, ExchangeElapsed>> {
    co_return co_await bounded_control_exchange(500ms, []() -> asio::awaitable<int> { co_return 7; }());
  });
  // The work finishes before its limit, so the variant holds its value and not ExchangeElapsed.
  EXPECT_EQ(quick, (std::variant<int, ExchangeElapsed>(7)));
  auto started = std::chrono::steady_clock::now();
  auto slow = testing::run_on(rt->executor(), []() -> asio::awaitable<std::variant<int, ExchangeElapsed>> {
    co_return co_await bounded_control_exchange(50ms, []() -> asio::awaitable<int> {
      co_await sleep_for(std::chrono::seconds(30));
      co_return 1;
    }());
  });
  EXPECT_EQ(slow, (std::variant<int, ExchangeElapsed>(ExchangeElapsed{})));
  // Far below the 30 seconds of the sleep, so the exchange did not wait for the work to finish
  // after its 50ms had passed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace zu::runtime

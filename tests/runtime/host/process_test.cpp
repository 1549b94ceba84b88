// Child records, their groups and their stops, on real children (sh, cat, sleep and scripted Pythons).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../async/test_support.hpp"
#include "raw_peer.hpp"
#include "scripted_host.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/spawn.hpp"
#include "runtime/host/exit_status.hpp"
#include "runtime/host/host_process.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs real children on pipes and checks the record kept for each: its wait status, the
// registration of its process group and the flag that tells whether cleanup was verified. The
// fixture spawns a child, registers its group and wraps it in a HostProcess; coroutines then run
// on the runtime's executor while the test thread checks the outcome. Grandchildren report their
// pids through files, since the test is not their parent. SIGPIPE is ignored before the first
// test, because stopping a host may write to a pipe nobody reads.
const auto* const kProcessSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Running, and not merely a zombie waiting for its parent.
bool alive(pid_t pid) {
  // Signal 0 sends nothing and succeeds for a zombie too, so the state in /proc has to decide. A
  // process that vanishes between the two checks leaves an empty line, which counts as not alive.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the anchor. In "42 (sleep) S 1" it is at index 9 and the state letter at 11.
  std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool listed(pid_t group) {
  auto groups = core::child_groups().groups();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  EXPECT_TRUE(testing::eventually([&] {
    // The shell creates the file before echo fills it, so a missing or empty file means another
    // try with a fresh stream.
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  return pid;
}

// Records are locals of the test bodies, so they are destroyed before rt_, whose executor their
// connections use.
class Children : public ::testing::Test {
 protected:
  // A child on pipes, its group registered, with a connection that serves nothing.
  HostProcess spawn(std::vector<std::string> argv, std::optional<CleanupFlag> flag = std::nullopt) {
    core::SpawnRequest request;
    request.argv = std::move(argv);
    request.stdin_mode = core::StdioMode::Pipe;
    request.stdout_mode = core::StdioMode::Pipe;
    auto child = core::spawn_child(request);
    EXPECT_TRUE(child.has_value());
    // The child's pid doubles as its group id, which is why the tests can ask listed(host.pid()).
    EXPECT_TRUE(core::child_groups().add(child->pid));
    // The connection reads the child's stdout and writes its stdin, in that order of arguments.
    HostConnection conn = start_host_connection(
        rt_->executor(), pipe_streams(std::move(child->stdout_fd), std::move(child->stdin_fd)), no_request_handler());
    return HostProcess(child->pid, true, conn, std::move(flag));
  }
  template <class F>
  auto run(F f) {
    return testing::run_on(rt_->executor(), std::move(f));
  }

  std::unique_ptr<Runtime> rt_ = testing::start_runtime(2);
  core::testing::TempTree tree_;
};

TEST(DescribeExitStatus, WordsEveryKindOfEnd) {
  // Raw wait statuses: the low seven bits hold the signal, 0x80 marks a core dump and the next
  // byte is the exit code. So 0x100 is exit 1, and 0x89 is signal 9 with a core dump. In 0x137f
  // the low bits are 0x7f, which means stopped, neither exited nor killed, so only the bare word
  // is left.
  const std::pair<std::optional<int>, std::string> cases[] = {
      {std::nullopt, "exited"},
      {0, "exited with status 0"},
      {0x100, "exited with status 1"},
      {9, "was killed by signal 9 (SIGKILL)"},
      {0x89, "was killed by signal 9 (SIGKILL)"},
      {15, "was killed by signal 15 (SIGTERM)"},
      {16, "was killed by signal 16"},
      {31, "was killed by signal 31 (SIGSYS)"},
      {34, "was killed by signal 34"},
      {0x137f, "exited"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(describe_exit_status(status), text);
}

TEST_F(Children, AnExitIsSeenOnceAndKillsWhatTheHostLeftInItsGroup) {
  auto file = tree_ / "grandchild";
  CleanupFlag flag = new_cleanup_flag();
  // The shell exits at once and leaves sleep running in its group. Code 3 arrives as 3 << 8, which
  // is 0x300.
  HostProcess host = spawn({"/bin/sh", "-c", "sleep 300 & echo $! > '" + file.string() + "'; exit 3"}, flag);
  pid_t grandchild = read_pid(file);
  std::optional<int> status = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await host.wait_for_exit(); });
  ASSERT_EQ(status, 0x300);
  EXPECT_TRUE(host.exited());
  EXPECT_FALSE(host.group_registered());
  EXPECT_FALSE(listed(host.pid()));
  EXPECT_TRUE(testing::eventually([&] { return !alive(grandchild); }));
  EXPECT_EQ(host.try_wait_child(), 0x300);  // kept, not asked again
  EXPECT_TRUE(host.cleanup_verified());
  EXPECT_TRUE(flag->load());
}

TEST_F(Children, DroppingARunningHostKillsItAndMarksTheCleanupUnverified) {
  CleanupFlag flag = new_cleanup_flag();
  pid_t pid;
  {
    HostProcess host = spawn({"sleep", "300"}, flag);
    pid = host.pid();
    EXPECT_EQ(host.try_wait_child(), std::nullopt);
    EXPECT_TRUE(listed(pid));
  }
  // The flag is shared with the record, so it can still be read after the record is gone.
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(listed(pid));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));  // killed and reaped
}

TEST_F(Children, AMovedRecordKeepsItsWait) {
  HostProcess first = spawn({"/bin/sh", "-c", "read x; exit 4"});
  // Nothing is waited for yet: the operation starts when it gets its completion token, after the
  // move. It must therefore hold on to state that moves with the record, not to `first` itself.
  auto wait = first.wait_for_exit();  // made before the move
  HostProcess second = std::move(first);
  auto done = std::move(wait)(asio::bind_executor(rt_->executor(), asio::use_future));
  // End of input makes the shell's `read` return, and it goes on to exit 4. Closing through
  // `second` also shows that the connection moved along.
  run([&]() -> asio::awaitable<void> { co_await close_host_input(second.connection()); });
  ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), 0x400);
  EXPECT_EQ(second.exit_status(), 0x400);
}

TEST_F(Children, AHostThatNeverAnswersShutdownIsKilledAfterTheLimit) {
  HostProcess host = spawn({"sleep", "300"});
  auto started = std::chrono::steady_clock::now();
  auto status = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await stop_host(host, 200ms, true); });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(describe_exit_status(status), "was killed by signal 9 (SIGKILL)");
  // The lower bound shows that the limit was waited out, the upper one that the kill, not the end
  // of the 300 s sleep, ended the child.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(listed(host.pid()));
}

TEST_F(Children, AHostThatOutlivesItsInputIsWaitedForThenKilled) {
  auto log = tree_ / "log";
  // This host answers shutdown, notes the end of its input and still stays. Each log line is
  // flushed because SIGKILL would discard whatever Python had buffered.
  auto python = testing::scripted_python(tree_, "stubborn", R"(
log = open(sys.argv[1] if len(sys.argv) > 1 else os.environ["ZU_LOG"], "w")
open(log.name + ".up", "w").close()
while True:
    msg = read_message()
    if msg is None:
        log.write("end\n"); log.flush()
        time.sleep(300)
    log.write(msg["method"] + "\n"); log.flush()
    if msg["method"] == "shutdown":
        answer(msg, None)
)");
  ::setenv("ZU_LOG", log.c_str(), 1);
  // The wrapper passes no arguments to the script, so the log path travels in the environment. The
  // child takes its copy when spawned, so the variable can go right after.
  HostProcess host = spawn({python.string()});
  ::unsetenv("ZU_LOG");
  // The limit is for the host's answer, not for an interpreter still starting on a loaded machine.
  for (int i = 0; i < 3000 && !std::filesystem::exists(tree_ / "log.up"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(tree_ / "log.up"));
  auto started = std::chrono::steady_clock::now();
  auto status = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await stop_host(host, 300ms, true); });
  EXPECT_EQ(describe_exit_status(status), "was killed by signal 9 (SIGKILL)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  std::ifstream in(log);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "shutdown\nexit\nend\n");
}

TEST_F(Children, StopsThatSendNothing) {
  // Not graceful; graceful on a closed connection; graceful on a host that has already ended.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto file = tree_ / ("input" + std::to_string(variant));
    // cat copies its whole input to the file, so a single byte sent by the stop would show up
    // there.
    HostProcess host = spawn({"/bin/sh", "-c", "cat > '" + file.string() + "'"});
    if (variant == 1) end_connection(host.connection());
    if (variant == 2) {
      run([&]() -> asio::awaitable<void> { co_await close_host_input(host.connection()); });
      run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await host.wait_for_exit(); });
    }
    auto status = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await stop_host(host, 5s, variant != 0); });
    // Status 0 means that cat ended by itself at the end of its input; a kill would have left 9.
    EXPECT_EQ(status, 0);
    std::ifstream in(file);
    EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
  }
}

TEST_F(Children, KillHostKillsGroupThenChild) {
  auto file = tree_ / "grandchild";
  CleanupFlag flag = new_cleanup_flag();
  // `wait` keeps the shell alive beside its sleep, so both are running when the kill comes.
  HostProcess host = spawn({"/bin/sh", "-c", "sleep 300 & echo $! > '" + file.string() + "'; wait"}, flag);
  pid_t grandchild = read_pid(file);
  auto status = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await kill_host(host); });
  EXPECT_EQ(describe_exit_status(status), "was killed by signal 9 (SIGKILL)");
  EXPECT_TRUE(testing::eventually([&] { return !alive(grandchild); }));
  EXPECT_TRUE(flag->load());
  // Again: the known status, nothing more.
  EXPECT_EQ(run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await kill_host(host); }), status);
}

}  // namespace
}  // namespace zu::runtime

// Named threads, spawned children and the registry of child process groups.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/util/background_reaper.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/pidfd.hpp"
#include "core/util/named_thread.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/spawn.hpp"

namespace zu::core {
namespace {

// Files under /proc report a size of zero, so the text is read through the stream to its end. A
// file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches the field with its colon, then skips the blanks after it: for "SigBlk" the search for
// the value starts at index 7. The result is empty when the process is gone or has no such line.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return {};
}

TEST(NamedThread, OsNameIsCutTo15BytesButTheRecordKeepsAll) {
  EXPECT_EQ(os_thread_name("zezuv-ud-signals"), "zezuv-ud-signal");
  EXPECT_EQ(os_thread_name("zezuv-ud"), "zezuv-ud");
  EXPECT_EQ(os_thread_name("zezuv-ud-browser"), "zezuv-ud-browse");
  // Fourteen letters and the two bytes of the last character make 16. A cut at 15 would leave a
  // lone \xC3, so the whole character goes.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");  // no half of "é"

  std::string recorded, os_name;
  auto thread = NamedThread::start("zezuv-ud-signals", 0, [&] {
    recorded = current_thread_name();
    // Linux keeps at most 15 bytes of a thread's name, and the last byte here is for the
    // terminating null.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    os_name = name;
  });
  ASSERT_TRUE(thread.has_value());
  // The thread writes both strings, so they may be read only after the join.
  thread->join();
  EXPECT_EQ(recorded, "zezuv-ud-signals");
  EXPECT_EQ(os_name, "zezuv-ud-signal");
}

TEST(NamedThread, StartFailureIsAValue) {
  bool ran = false;
  // The size is far too large for a start to succeed. The failure must come back as an empty
  // result, and the body must not have run.
  auto thread = NamedThread::start("x", std::size_t{1} << 62, [&] { ran = true; });
  EXPECT_FALSE(thread.has_value());
  EXPECT_FALSE(ran);
}

// Sets up state that a plain fork and exec would pass on, then reads the child's own state back
// from /proc to see that none of it arrived.
TEST(Spawn, ChildHasItsOwnGroupDefaultSignalsAndOnlyStandardDescriptors) {
  // Ours: SIGPIPE ignored, SIGUSR1 blocked, a descriptor without close-on-exec.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  int leaky = ::open("/dev/null", O_RDONLY);
  // At 3 or above, a leaked copy cannot be mistaken for one of the standard descriptors.
  ASSERT_GE(leaky, 3);

  SpawnRequest request;
  request.argv = {"sleep", "30"};
  request.register_group = false;
  auto child = spawn_process(request);
  ::close(leaky);
  ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message;

  EXPECT_EQ(::getpgid(child->pid), child->pid);
  // The standard signals; glibc keeps its two internal real-time ones to itself.
  EXPECT_EQ(std::stoull(status_field(child->pid, "SigIgn"), nullptr, 16) & 0x7fffffffu, 0u);
  // Signal n is bit n-1 of the mask, so an inherited SIGUSR1, 10 on x86 and ARM, would show as
  // 0000000000000200.
  EXPECT_EQ(status_field(child->pid, "SigBlk"), "0000000000000000");
  // The child's dynamic loader holds a descriptor of its own for a moment while it starts; an inherited
  // one would stay, so look until the set settles.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each look starts from an empty set, or a descriptor the loader has since closed would stay
    // in it. With 200 looks 5 ms apart, the wait is about a second at most.
    fds.clear();
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(child->pid) + "/fd").c_str())) {
      while (auto* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') fds.insert(entry->d_name);
      ::closedir(dir);
    }
    if (fds == standard) break;
    ::usleep(5000);
  }
  EXPECT_EQ(fds, standard);

  ::kill(-child->pid, SIGKILL);
  auto exit = wait_child(child->pid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->signaled);
  // When signaled is set, code holds the signal's number; otherwise it is the exit status, as the
  // 3 in the next test.
  EXPECT_EQ(exit->code, SIGKILL);
}

TEST(Spawn, PipesEnvironmentAndExitStatus) {
  SpawnRequest request;
  // The script uses shell builtins only, so it needs no PATH in the environment given below.
  request.argv = {"/bin/sh", "-c", "read line; echo \"$line-$ZU_T\"; echo err >&2; exit 3"};
  request.env = std::vector<std::string>{"ZU_T=ok"};
  request.stdin_mode = StdioMode::Pipe;
  request.stdout_mode = StdioMode::Pipe;
  request.stderr_mode = StdioMode::Null;
  request.register_group = false;
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // Without this flag the parent's end of the pipe would leak into programs it starts later.
  EXPECT_EQ(::fcntl(child->stdout_fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(child->stdin_fd.get(), "hi\n", 3), 3);
  child->stdin_fd.reset();
  std::string out;
  char buf[64];
  // End of file comes only once no process holds the write end, so a copy left open in the parent
  // would hang the test here.
  for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, "hi-ok\n");
  auto exit = wait_child(child->pid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 3);
}

// Counts the entries in the process-wide registry instead of looking for one, so a group listed
// twice would show.
long listed_child_group_count(pid_t group) {
  std::vector<pid_t> groups = child_groups().groups();
  return std::count(groups.begin(), groups.end(), group);
}

TEST(Spawn, NewSessionGivenStreamsAndAWaitThatDoesNotBlock) {
  char name[] = "/tmp/zu-spawn-log-XXXXXX";
  int log = ::mkostemp(name, O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 3);
  ::unlink(name);
  // The file has no name by now and lives as long as a descriptor to it is open. These seven bytes
  // show later that the child's output was appended and did not overwrite them.
  ASSERT_EQ(::write(log, "before\n", 7), 7);

  SpawnRequest request;
  // The shell blocks in read until its standard input closes. Then read fails and the shell exits
  // with 0, which makes the end a success.
  request.argv = {"/bin/sh", "-c", "echo out; echo err >&2; read never || exit 0"};
  request.stdin_mode = StdioMode::Pipe;
  request.stdout_mode = StdioMode::Given;
  request.stderr_mode = StdioMode::Given;
  request.stdout_fd = log;
  request.stderr_fd = log;
  request.new_session = true;
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // A process whose session id is its own pid leads that session, and its group too.
  EXPECT_EQ(::getsid(child->pid), child->pid);
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_NE(::getsid(0), child->pid);
  EXPECT_EQ(listed_child_group_count(child->pid), 1);

  // Two layers: the outer one says whether the poll itself worked, the inner one stays empty while
  // the child runs.
  auto running = poll_child(child->pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  child->stdin_fd.reset();  // the read ends, then the shell
  std::optional<ChildExit> ended;
  // Gives the shell about ten seconds to end, 2000 polls 5 ms apart, so a child that hangs fails
  // the test instead of blocking it.
  for (int i = 0; i < 2000 && !ended; ++i) {
    auto polled = poll_child(child->pid);
    ASSERT_TRUE(polled.has_value());
    ended = *polled;
    if (!ended) ::usleep(5000);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success());
  // The poll that saw the end also took the group off the registry; no wait_child was needed.
  EXPECT_EQ(listed_child_group_count(child->pid), 0);

  std::string text(64, '\0');
  // The child shares this open file and its offset, which the writes have moved to the end, so the
  // read names offset 0 itself.
  ssize_t n = ::pread(log, text.data(), text.size(), 0);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(text, "before\nout\nerr\n");  // one appending descriptor, both streams in order
  ::close(log);
}

TEST(Spawn, MissingProgramIsAnError) {
  SpawnRequest request;
  request.argv = {"/nonexistent/zu-no-such-program"};
  auto child = spawn_process(request);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().message.find("no such file"), std::string::npos) << child.error().message;
}

TEST(ChildGroupRegistry, KillsRegisteredGroupsAndThenRefuses) {
  ChildGroupRegistry registry;
  SpawnRequest request;
  // The wait keeps the shell alive beside its sleeper, so the group has two members to kill.
  request.argv = {"/bin/sh", "-c", "sleep 30 & wait"};  // a grandchild in the same group
  request.register_group = false;
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(registry.add(child->pid));
  // As a kill target, group 1 becomes -1, which means every process the caller may signal.
  EXPECT_TRUE(registry.add(1));  // never killed: not a group we started
  registry.kill_all();
  EXPECT_TRUE(registry.closed());
  EXPECT_TRUE(registry.groups().empty());
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Once kill_all has closed the registry, add answers false, which tells the caller that the
  // group is not covered.
  EXPECT_FALSE(registry.add(12345));
}

TEST(ChildGroupRegistry, ListsDuplicatesAndForgetsThemAtOnce) {
  ChildGroupRegistry registry;
  EXPECT_TRUE(registry.add(4242));
  EXPECT_TRUE(registry.add(77));
  EXPECT_TRUE(registry.add(4242));
  // Entries keep the order they were added in, and a repeated id is listed twice; the single
  // remove below takes out both.
  EXPECT_EQ(registry.groups(), (std::vector<pid_t>{4242, 77, 4242}));
  registry.remove(4242);
  EXPECT_EQ(registry.groups(), (std::vector<pid_t>{77}));
  registry.remove(999);  // not listed: no error
  EXPECT_EQ(registry.groups(), (std::vector<pid_t>{77}));
  registry.kill_all();
  registry.remove(77);  // closed and empty: no error
  EXPECT_TRUE(registry.groups().empty());
}

TEST(KillChildGroups, CountsGoneGroupsAsDoneAndLowIdsAsFailures) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", "sleep 30 & wait"};
  request.register_group = false;
  auto child = spawn_child(request);
  ASSERT_TRUE(child.has_value());
  const pid_t group[] = {child->pid};
  EXPECT_TRUE(kill_child_groups(group));
  int status = 0;
  // The shell is reaped before the second kill, since a zombie still counts as a member of its
  // group.
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(kill_child_groups(group));  // no member left: ESRCH counts as done
  EXPECT_TRUE(kill_child_groups({}));
  // Negated for kill, 0 would mean the caller's own group and 1 every process it may signal.
  const pid_t low[] = {0, 1};
  EXPECT_FALSE(kill_child_groups(low));
}

TEST(SpawnChild, GivesTheSystemsFailure) {
  SpawnRequest request;
  request.argv = {"/nonexistent/zu-no-such-program"};
  auto child = spawn_child(request);
  ASSERT_FALSE(child.has_value());
  // Here the error compares directly with a system error code, where spawn_process gives a
  // message.
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Pidfd, BecomesReadableWhenTheChildEnds) {
  SpawnRequest request;
  request.argv = {"sleep", "30"};
  auto child = spawn_child(request);
  ASSERT_TRUE(child.has_value());
  auto pidfd = open_pidfd(child->pid);
  ASSERT_TRUE(pidfd.has_value());
  pollfd p{pidfd->get(), POLLIN, 0};
  // A timeout of 0 only looks: no event means the child is still running.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::kill(child->pid, SIGKILL);
  EXPECT_EQ(::poll(&p, 1, 20000), 1);
  // The descriptor turns readable while the child is still a zombie; only this wait frees the pid.
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
  EXPECT_FALSE(open_pidfd(child->pid).has_value());  // reaped: the pid names nothing of ours now
}

TEST(BackgroundReaper, LeavesNoZombie) {
  SpawnRequest request;
  request.argv = {"sleep", "30"};
  auto child = spawn_child(request);
  ASSERT_TRUE(child.has_value());
  ::kill(child->pid, SIGKILL);
  reap_in_background(child->pid);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 sends nothing and still succeeds on a zombie, so the loop ends early only once the
  // child has been reaped. The test must not wait for the child itself, or it would do the
  // reaper's work.
  while (::kill(child->pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(::kill(child->pid, 0), 0);  // not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildGroupRegistry, WaitDropsTheGroup) {
  SpawnRequest request;
  request.argv = {"true"};
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value());
  // The child may have ended already, but its group stays listed until it is waited for, so this
  // look does not race with it.
  auto listed = child_groups().groups();
  EXPECT_NE(std::find(listed.begin(), listed.end(), child->pid), listed.end());
  ASSERT_TRUE(wait_child(child->pid).has_value());
  listed = child_groups().groups();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), child->pid), listed.end());
}

// Repeated and trailing slashes and inner "." components do not count, but a leading "." does, and
// ".." is not resolved. Case matters.
TEST(PathEq, ComparesComponents) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a//b/", "a/b", true},
      {"/x/y", "//x///y//", true},
      {"a/./b", "a/b", true},
      {"/./a", "/a", true},
      {"./a", "a", false},
      {"a/../b", "b", false},
      {"/a", "a", false},
      {"a/B", "a/b", false},
      {"a/b", "a/bc", false},
      {"", "", true},
      {"/", "//", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_eq(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The keys must agree with path_eq on every pair, so that a lookup by key finds the same paths
    // as a direct comparison.
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zu::core

// One owned child and its group: the group killed when the end is seen and not before, a running child
// dropped is killed with its group and the cleanup flag cleared, a wait that outlives the owner sees no
// end, and a group that is not ours is never signalled.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/util/child_groups.hpp"
#include "core/util/owned_child.hpp"
#include "core/util/pidfd.hpp"
#include "core/util/spawn.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace {

// Whether the descriptor turns readable within the failure guard: a process descriptor does once its
// process has ended.
bool ends_within_guard(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 20000);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

bool still_running(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A shell in a group of its own that starts a sleeper in its group, says the sleeper's pid, then runs
// `rest`.
struct Family {
  ChildProcess shell;
  UniqueFd sleeper;  // the sleeper's process descriptor
};

Family start_family(const std::string& rest) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; " + rest};
  request.stdin_mode = StdioMode::Pipe;
  request.stdout_mode = StdioMode::Pipe;
  request.register_group = false;
  auto shell = spawn_child(request);
  if (!shell) return {};
  std::string line;
  char c;
  while (line.size() < 32 && ::read(shell->stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
  Family family{std::move(*shell), {}};
  if (auto fd = open_pidfd(static_cast<pid_t>(std::stol(line.empty() ? "0" : line)))) family.sleeper = std::move(*fd);
  return family;
}

TEST(OwnedChild, TheGroupDiesWhenTheEndIsSeenAndTheStatusIsKept) {
  ChildGroupRegistry registry;
  // The shell ends once its standard input closes.
  Family family = start_family("read line; exit 3");
  ASSERT_GT(family.shell.pid, 0);
  ASSERT_TRUE(family.sleeper);
  ASSERT_TRUE(registry.add(family.shell.pid));
  OwnedChild child(family.shell.pid, &registry);
  EXPECT_FALSE(child.try_reap()) << "running";
  EXPECT_TRUE(child.group_held());
  EXPECT_TRUE(still_running(family.sleeper.get())) << "nothing is killed before the end is seen";

  UniqueFd ended(child.exit_view().duplicate_pidfd());
  ASSERT_TRUE(ended);
  family.shell.stdin_fd.reset();
  ASSERT_TRUE(ends_within_guard(ended.get()));
  const auto status = child.try_reap();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  EXPECT_EQ(child.exit_status(), status);
  EXPECT_TRUE(child.exited());
  EXPECT_FALSE(child.group_held());
  EXPECT_TRUE(registry.groups().empty());
  EXPECT_TRUE(ends_within_guard(family.sleeper.get())) << "what the child left in its group dies with it";
  EXPECT_TRUE(child.cleanup_verified());
  EXPECT_EQ(child.try_reap(), status) << "a known status is kept";
}

TEST(OwnedChild, ARunningChildDroppedTakesItsGroupAndClearsTheFlag) {
  ChildGroupRegistry registry;
  Family family = start_family("read line");
  ASSERT_GT(family.shell.pid, 0);
  ASSERT_TRUE(family.sleeper);
  ASSERT_TRUE(registry.add(family.shell.pid));
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ChildExitView view;
  UniqueFd shell_ended;
  {
    OwnedChild child(family.shell.pid, &registry, flag);
    view = child.exit_view();
    shell_ended = UniqueFd(view.duplicate_pidfd());
    ASSERT_TRUE(shell_ended);
  }
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(registry.groups().empty());
  EXPECT_TRUE(ends_within_guard(shell_ended.get()));
  EXPECT_TRUE(ends_within_guard(family.sleeper.get()));
  // The background reaper has the child now: a wait still holding it must not reap or watch it.
  EXPECT_FALSE(view.try_reap());
  EXPECT_EQ(view.duplicate_pidfd(), -1);
}

TEST(OwnedChild, TerminatingSignalsTheGroupOnlyWhileItIsHeld) {
  ChildGroupRegistry registry;
  Family family = start_family("read line");
  ASSERT_GT(family.shell.pid, 0);
  ASSERT_TRUE(registry.add(family.shell.pid));
  OwnedChild child(family.shell.pid, &registry);
  UniqueFd ended(child.exit_view().duplicate_pidfd());
  child.terminate_group();
  ASSERT_TRUE(ends_within_guard(ended.get()));
  ASSERT_TRUE(ends_within_guard(family.sleeper.get()));
  const auto status = child.try_reap();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(OwnedChild, AGroupThatIsNotOursIsNeverSignalled) {
  Family family = start_family("read line; exit 0");
  ASSERT_GT(family.shell.pid, 0);
  ASSERT_TRUE(family.sleeper);
  OwnedChild child(family.shell.pid, nullptr);
  EXPECT_FALSE(child.group_held());
  child.terminate_group();
  child.release_group();
  UniqueFd ended(child.exit_view().duplicate_pidfd());
  family.shell.stdin_fd.reset();
  ASSERT_TRUE(ends_within_guard(ended.get()));
  const auto status = child.try_reap();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "SIGTERM would have ended it otherwise";
  EXPECT_TRUE(still_running(family.sleeper.get()));
  ::kill(-family.shell.pid, SIGKILL);
  EXPECT_TRUE(ends_within_guard(family.sleeper.get()));
}

TEST(OwnedChild, NoChildIsNothingToKill) {
  OwnedChild none;
  EXPECT_EQ(none.pid(), -1);
  EXPECT_FALSE(none.try_reap());
  EXPECT_FALSE(none.exit_view());
  EXPECT_TRUE(none.cleanup_verified());
  OwnedChild moved = std::move(none);
  EXPECT_EQ(moved.pid(), -1);
}

}  // namespace
}  // namespace zu::core

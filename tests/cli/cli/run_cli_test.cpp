// The program's main routine: statuses, where errors go, the verb thread, and the child process groups
// killed after the verb. Each case runs in a forked child: run_cli changes process-wide state.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

#include "../child_run.hpp"
#include "cli/cli/run_cli.hpp"
#include "cli/interrupt/interrupt.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/named_thread.hpp"
#include "core/util/spawn.hpp"

namespace zu::cli {
namespace {

using zu::testing::run_in_child;
using zu::testing::thread_count;
using zu::testing::wait_until;
using Vec = std::vector<std::string>;

// Runs run_cli in forked children with small stub verb handlers, then checks from the parent the
// exit status and the text captured from both streams. A stub runs in another process, so it
// reports what it saw through its status, and the parent compares that number. The args helper
// puts the program name first, as argv[0]. The Program cases at the end replace the forked child
// with the built binary by execv, so they go through its real main routine and handlers.
Vec args(std::initializer_list<std::string> rest) {
  Vec out{"zezuv-ud"};
  out.insert(out.end(), rest);
  return out;
}

// The status of a child that must have been killed by SIGKILL after the verb.
bool killed(pid_t pid) {
  // waitpid blocks until the child ends and then reaps it. A sleep 30 that was left alone
  // therefore holds the case for up to thirty seconds and gives false, because it exits normally.
  // The caller must be the process that spawned the child.
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(RunCli, StatusesAndStreams) {
  VerbHandlers h;
  h.status = [](ServiceArgs) -> VerbResult { return 7; };
  h.stop = [](ServiceArgs) -> VerbResult { return core::fail(core::ErrorClass::Command, "no service here"); };
  struct Case {
    Vec argv;
    const char* invoker;  // VELTO_ZU_INVOKER, or null for unset
    int status;
    std::string out;
    std::string err_needle;
  };
  // An empty invoker acts like an unset one. The match is case-sensitive, so "Velto" is refused
  // with status 2 even though --help is on the line. The logs row gets its message because h has
  // no logs handler.
  const Case cases[] = {
      {args({"status"}), nullptr, 7, "", ""},
      {args({"stop"}), nullptr, 2, "", "zezuv-ud: no service here\n"},
      {args({"stop"}), "python", 2, "", "python -m velto.zu: no service here\n"},
      {args({"stop"}), "velto", 2, "", "velto zu: no service here\n"},
      {args({"stop"}), "", 2, "", "zezuv-ud: no service here\n"},
      {args({"status", "--help"}), "Velto", 2, "",
       "zezuv-ud: VELTO_ZU_INVOKER must be one of zezuv-ud, velto, python\n"},
      {args({"--version"}), nullptr, 0, "zezuv-ud 0.5.0\n", ""},
      {args({}), nullptr, 2, "", "Plan and run ZU workflows."},
      {args({"status", "--bogus"}), "python", 2, "", "Usage: python -m velto.zu status"},
      {args({"logs"}), nullptr, 2, "", "zezuv-ud: the logs verb is not available in this build\n"},
  };
  for (const auto& c : cases) {
    // The variable is changed inside the child, so one row cannot leave its value to the next. The
    // unset branch matters too, since the child inherits the environment the tests were started
    // with.
    auto run = run_in_child([&] {
      if (c.invoker)
        ::setenv("VELTO_ZU_INVOKER", c.invoker, 1);
      else
        ::unsetenv("VELTO_ZU_INVOKER");
      return run_cli(c.argv, h);
    });
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(run.status, c.status);
    // A row with status 0 and no expected output would skip this comparison. The one row with
    // status 0 here, --version, gives its text, so stdout is compared for the whole table.
    if (c.status != 0 || !c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    }
    // An empty needle demands an empty stderr. Otherwise a substring is enough, because usage
    // errors print more text around the needle.
    if (c.err_needle.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_needle), std::string::npos) << run.err;
    }
  }
}

TEST(RunCli, InputFlagsReachTheVerbOnlyAtDispatch) {
  auto run = run_in_child([] {
    VerbHandlers h;
    h.run = [](RunArgs a) -> VerbResult {
      // The target must have been taken out of the input flags, which keep the unknown option and
      // its value in order. run_verb_selected() is read inside the handler, while the verb is
      // running.
      bool ok = a.input_flags == Vec{"--prompt", "hi"} && a.target == "wf" && run_verb_selected();
      return ok ? 0 : 1;
    };
    h.planning = [](int mode, PlanArgs a) -> VerbResult {
      return static_cast<std::uint8_t>(mode * 10 + a.input_flags.size());
    };
    if (run_cli(args({"run", "wf", "--prompt", "hi"}), h) != 0) return 1;
    return 0;
  });
  EXPECT_EQ(run.status, 0) << run.err;
  auto price = run_in_child([] {
    VerbHandlers h;
    h.planning = [](int mode, PlanArgs a) -> VerbResult {
      // Packs three facts into one status. Price arrives as mode 3 with two flags, --a=1 and
      // --check, and no run verb selected: 3 * 10 + 2 + 0 = 32. Had the run verb counted as
      // selected, the status would be 132.
      return static_cast<std::uint8_t>(mode * 10 + a.input_flags.size() + (run_verb_selected() ? 100 : 0));
    };
    return run_cli(args({"price", "wf", "--a=1", "--check"}), h);
  });
  EXPECT_EQ(price.status, 32);
}

TEST(RunCli, VerbRunsOnItsOwnThreadWithALargeStack) {
  auto run = run_in_child([] {
    VerbHandlers h;
    h.status = [](ServiceArgs) -> VerbResult {
      pthread_attr_t attr;
      std::size_t size = 0;
      ::pthread_getattr_np(::pthread_self(), &attr);
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
      // Linux limits a thread name to 16 bytes with its closing zero; zezuv-ud needs 9, so it
      // comes back whole.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      bool ok = core::current_thread_name() == "zezuv-ud" && std::string(name) == "zezuv-ud" &&
                size >= kVerbStackSize;
      return ok ? 0 : 1;
    };
    return run_cli(args({"status"}), h);
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(RunCli, VerbRunsOnTheMainThreadWhenItsThreadCannotStart) {
  auto run = run_in_child([] {
    VerbHandlers h;
    // The main thread carries no name of its own here, so an empty name, and with it status 5,
    // shows that the verb ran there.
    h.status = [](ServiceArgs) -> VerbResult { return core::current_thread_name().empty() ? 5 : 6; };
    CliOptions options;
    // 2^62 bytes is more than the address space can hold, so creating the thread fails and run_cli
    // has to fall back, without a word on stderr.
    options.verb_stack_size = std::size_t{1} << 62;  // no thread can have this
    return run_cli(args({"status"}), h, options);
  });
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "");
}

TEST(RunCli, ChildGroupsAreKilledAfterTheVerbBeforeItsErrorIsPrinted) {
  auto run = run_in_child([] {
    // A static can be written by a handler without captures, and it is still there to be read once
    // run_cli has returned.
    static pid_t child = -1;
    VerbHandlers h;
    h.stop = [](ServiceArgs) -> VerbResult {
      core::SpawnRequest request;
      request.argv = {"sleep", "30"};
      auto spawned = core::spawn_process(request);
      // 9 differs from the expected 2, so a sleep that could not be started fails the case instead
      // of passing unseen.
      if (!spawned) return 9;
      child = spawned->pid;
      return core::fail(core::ErrorClass::Command, "stopped");
    };
    int status = run_cli(args({"stop"}), h);
    bool closed = core::child_groups().closed();
    return status == 2 && killed(child) && closed ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "zezuv-ud: stopped\n");
}

TEST(RunCli, AVerbThatUnwindsEndsWith101AndKillsNothing) {
  auto run = run_in_child([] {
    static pid_t child = -1;
    VerbHandlers h;
    h.status = [](ServiceArgs) -> VerbResult {
      core::SpawnRequest request;
      request.argv = {"sleep", "30"};
      child = core::spawn_process(request)->pid;
      throw std::runtime_error("broken invariant");
    };
    int status = run_cli(args({"status"}), h);
    // Signal 0 sends nothing and just asks whether the pid exists. As run_cli leaves the group
    // alone after an exception, the case has to kill the sleep itself afterwards; the negative pid
    // addresses its whole group.
    bool alive = ::kill(child, 0) == 0 && !core::child_groups().closed();
    ::kill(-child, SIGKILL);
    return status == 101 && alive ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("'zezuv-ud'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("broken invariant"), std::string::npos) << run.err;
}

TEST(WatchBrowser, SaysSoOnlyWhenTheOpenerFails) {
  for (std::string opener : {"true", "false"}) {
    auto run = run_in_child([&] {
      core::SpawnRequest request;
      request.argv = {opener};
      auto child = core::spawn_process(request);
      if (!child) return 3;
      // Counted before the watcher thread starts. When the count is back at this number the
      // watcher has finished, so its message, if there is one, is written before the child ends.
      const int threads = thread_count();
      watch_browser(child->pid);
      return wait_until([&] { return thread_count() == threads; }) ? 0 : 3;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              opener == "true" ? "" : "zezuv-ud: could not open a browser; open the printed URL manually\n");
  }
}

// The real program, for what only a whole process shows.
struct Program {
  static zu::testing::ChildRun run(const Vec& argv) {
    return run_in_child([&] {
      // execv wants a null-terminated array of writable char pointers, hence the const_cast below.
      // The strings belong to the forked child's own copy and stay alive until the program is
      // replaced.
      std::vector<char*> raw;
      std::string path = ZU_CLI_BINARY;
      raw.push_back(path.data());
      for (auto& a : const_cast<Vec&>(argv)) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::unsetenv("VELTO_ZU_INVOKER");
      ::execv(path.c_str(), raw.data());
      // Reached when execv fails, since a successful call does not return.
      return 127;
    });
  }
};

TEST(Program, EndToEnd) {
  auto version = Program::run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zezuv-ud 0.5.0\n");
  EXPECT_EQ(version.err, "");

  // Help that was asked for goes to stdout with status 0. The empty command line in
  // StatusesAndStreams gets the same sentence on stderr with status 2.
  auto help = Program::run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Plan and run ZU workflows."), std::string::npos);

  auto usage = Program::run({"run", "wf.yaml", "--name", "a", "--resume", "b"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("Usage: zezuv-ud run"), std::string::npos) << usage.err;

  // Counts are parsed wide, so the verb's own range check answers, before any project is read.
  for (const char* lines : {"0", "10001"}) {
    // 0 and 10001 lie one step outside either end of the range. Had the project been looked up
    // first, the missing folder would have given another message.
    auto out_of_range = Program::run({"logs", "--lines", lines, "--project", "/nonexistent/zu"});
    EXPECT_EQ(out_of_range.status, 2);
    EXPECT_EQ(out_of_range.out, "");
    EXPECT_EQ(out_of_range.err, "zezuv-ud: --lines must be from 1 to 10000\n");
  }
}

TEST(Program, OutputIntoAClosedPipeDoesNotEndTheProgram) {
  // With its read end closed, the pipe answers a write with SIGPIPE, or with EPIPE where that
  // signal is ignored. A program that kept the default action would die by the signal instead of
  // returning 0.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto run = run_in_child([&] {
    ::dup2(fds[1], 1);
    ::signal(SIGPIPE, SIG_DFL);  // the program itself ignores it
    std::string path = ZU_CLI_BINARY;
    char* argv[] = {path.data(), const_cast<char*>("--help"), nullptr};
    ::execv(path.c_str(), argv);
    return 127;
  });
  ::close(fds[1]);
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zu::cli

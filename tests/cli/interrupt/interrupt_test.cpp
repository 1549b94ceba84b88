// What SIGINT and SIGTERM do, armed and unarmed. Each case runs in a forked child.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../child_run.hpp"
#include "cli/interrupt/interrupt.hpp"
#include "core/util/spawn.hpp"

namespace zu::cli {
namespace {

using zu::testing::run_in_child;
using zu::testing::wait_until;

// Dead, or a zombie that nobody has reaped yet.
bool dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char state = 0;
  std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  return state == 'Z' || state == 'X';
}

// The signal thread ends the process during this wait; the bound only keeps a fault from hanging.
void await_the_end() { std::this_thread::sleep_for(std::chrono::seconds(20)); }

TEST(Interrupt, UnarmedSignalKillsChildGroupsAndExits130) {
  for (int signal : {SIGINT, SIGTERM}) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    auto run = run_in_child([&] {
      core::SpawnRequest request;
      request.argv = {"sleep", "30"};
      auto child = core::spawn_process(request);
      if (!child) return 3;
      ::write(report[1], &child->pid, sizeof child->pid);
      start_signal_thread();
      ::kill(::getpid(), signal);
      await_the_end();
      return 4;
    });
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ::close(report[1]);
    EXPECT_EQ(run.status, 130) << signal;
    EXPECT_EQ(run.err, "");
    // Not our child: wait until the group is gone.
    EXPECT_TRUE(wait_until([&] { return dead(child); }));
  }
}

TEST(Interrupt, ArmedRunSurvivesSigtermAndTheFirstSigint) {
  auto run = run_in_child([] {
    select_run_verb();
    if (!arm_run()) return 3;
    start_signal_thread();
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    // A signal sent to oneself is taken before kill returns and the signal thread queues its work in
    // that order, so both SIGTERMs are acted on before the second SIGINT; had one ended the process,
    // the forced exit's message would be missing.
    if (!wait_until(first_interrupt_seen)) return 5;
    ::kill(::getpid(), SIGINT);
    await_the_end();
    return 4;
  });
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.err, "interrupted again: forcing exit; run completion and cleanup are unverified\n");
}

TEST(Interrupt, DisarmedRunExitsAtOnce) {
  auto run = run_in_child([] {
    select_run_verb();
    arm_run();
    start_signal_thread();
    disarm_run();
    ::kill(::getpid(), SIGINT);
    await_the_end();
    return 4;
  });
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.err, "");
}

TEST(Interrupt, OnlyTheRunVerbArms) {
  auto run = run_in_child([] {
    if (arm_run() || run_armed()) return 1;
    select_run_verb();
    return arm_run() && run_armed() ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zu::cli

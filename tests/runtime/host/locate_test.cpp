// Choosing the interpreter, reading the probe's line, the version rule, and probing real interpreters
// (the tests' virtual environment and scripted stand-ins for broken ones), once per path.

#include <gtest/gtest.h>

#include <fstream>

#include "../async/test_support.hpp"
#include "scripted_host.hpp"
#include "runtime/host/python_locate.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Writes a file and marks it executable. Tests call it again with the same path to swap in a
// repaired script.
fs::path executable(const core::testing::TempTree& tree, std::string_view rel, std::string_view text) {
  fs::path p = tree.write(rel, text);
  ::chmod(p.c_str(), 0755);
  return p;
}

// The order checked is VELTO_ZU_PYTHON, the project's .venv, the home's .venv,
// VELTO_ZU_SDK_PYTHON, and last the plain name python3. Each expectation takes away the winner of
// an earlier one, so the next in line shows.
TEST(PythonCandidates, FirstMatchWins) {
  core::testing::TempTree tree;
  fs::path project = tree.mkdir("p");
  fs::path home = tree.mkdir("home");
  fs::path bare = tree.mkdir("bare");
  fs::path own = executable(tree, "p/.venv/bin/python", "");
  fs::path homes = executable(tree, "home/.venv/bin/python", "");
  fs::path linked_root = tree.mkdir("linked");
  fs::create_directories(linked_root / ".venv" / "bin");
  fs::create_symlink(own, linked_root / ".venv" / "bin" / "python");  // a link to an interpreter counts

  core::MapEnvironment none;
  // Neither path is created here: a value from the environment is returned without the file having
  // to exist.
  core::MapEnvironment explicit_env{{"VELTO_ZU_PYTHON", "/no/such/python"}, {"VELTO_ZU_SDK_PYTHON", "/sdk/python"}};
  core::MapEnvironment empty_env{{"VELTO_ZU_PYTHON", ""}, {"VELTO_ZU_SDK_PYTHON", "/sdk/python"}};
  core::MapEnvironment sdk_env{{"VELTO_ZU_SDK_PYTHON", "/sdk/python"}};
  EXPECT_EQ(python_candidates(project, home, explicit_env), "/no/such/python");
  EXPECT_EQ(python_candidates(project, home, empty_env), own);  // an empty value counts as unset
  EXPECT_EQ(python_candidates(project, std::nullopt, sdk_env), own);
  EXPECT_EQ(python_candidates(bare, home, sdk_env), homes);
  EXPECT_EQ(python_candidates(bare, std::nullopt, sdk_env), "/sdk/python");
  // Here the home is the project folder itself, spelled with a trailing slash, and it has no
  // interpreter to offer either way.
  EXPECT_EQ(python_candidates(bare, bare.string() + "/", none), "python3");
  // The link's own path comes back, not its target, so the result still lies in this project's
  // environment.
  EXPECT_EQ(python_candidates(linked_root, std::nullopt, none), linked_root / ".venv" / "bin" / "python");
  EXPECT_EQ(venv_python_path("/work/p"), "/work/p/.venv/bin/python");
}

TEST(ParsePythonProbe, ReadsTheFirstLineThatIsNotBlank) {
  const std::pair<std::string_view, PythonProbe> cases[] = {
      {"zu-python 3.12.1 1\n", PythonFound{true, 3, 12, 1}},
      {"\n  \nzu-python 3.11.0 0\r\n", PythonFound{false, 3, 11, 0}},
      {"zu-python 3.10.14 1 extra words\n", PythonFound{true, 3, 10, 14}},
      {"zu-python\t+3.11.7.2 1", PythonFound{true, 3, 11, 7}},
      {"zu-python 4294967295.0.0 0", PythonFound{false, 4294967295u, 0, 0}},
      {"zu-python 4294967296.0.0 0", PythonUnusable{}},
      {"zu-python 3.11 1", PythonUnusable{}},
      {"zu-python 3.x.1 1", PythonUnusable{}},
      {"zu-python 3.11.-1 1", PythonUnusable{}},
      {"zu-python 3..1 1", PythonUnusable{}},
      {"zu-python 3.11.1 2", PythonUnusable{}},
      {"zu-python 3.11.1 10", PythonUnusable{}},
      {"zu-python 3.11.1", PythonUnusable{}},
      {"zu-pythons 3.11.1 1", PythonUnusable{}},
      {"noise\nzu-python 3.11.1 1", PythonUnusable{}},
      {"", PythonUnusable{}},
      {" \n\t\n", PythonUnusable{}},
  };
  for (const auto& [text, probe] : cases) EXPECT_EQ(parse_python_probe(text), probe) << text;
}

// No value means only that there is no complaint about the version. Missing and unusable
// interpreters give none either, so a caller has to look at the probe's outcome as well.
TEST(CheckPythonVersion, HoldsFoundInterpretersTo311) {
  EXPECT_EQ(check_python_version(PythonFound{true, 3, 10, 14}, ".venv/bin/python"),
            ".venv/bin/python is Python 3.10.14; ZU's node host needs Python 3.11 or later with velto: run uv sync or "
            "pip install velto in the project, or set VELTO_ZU_PYTHON");
  // The major number is compared first: 2.99 is too old although 99 is above 11, and 4.0 below
  // passes although 0 is under it.
  EXPECT_TRUE(check_python_version(PythonFound{true, 2, 99, 0}, "p").has_value());
  EXPECT_EQ(check_python_version(PythonFound{false, 3, 11, 0}, "p"), std::nullopt);  // velto is not looked at
  EXPECT_EQ(check_python_version(PythonFound{true, 4, 0, 0}, "p"), std::nullopt);
  EXPECT_EQ(check_python_version(PythonMissing{}, "p"), std::nullopt);
  EXPECT_EQ(check_python_version(PythonUnusable{}, "p"), std::nullopt);
}

// Probe outcomes are kept per path for the whole process, longer than one fixture lives. Scripts
// therefore go into the fixture's temporary tree, so that one test does not meet an outcome left
// by another.
class Probe : public ::testing::Test {
 protected:
  PythonProbe probe(const fs::path& interpreter, std::chrono::nanoseconds limit = kPythonProbeLimit) {
    // The coroutine reads interpreter and limit from the lambda's copies, so the lambda object has
    // to live until the coroutine is done.
    return testing::run_on(rt_->executor(), [=]() -> asio::awaitable<PythonProbe> { co_return co_await probe_python(interpreter, limit); });
  }
  std::unique_ptr<Runtime> rt_ = testing::start_runtime(2);
  core::testing::TempTree tree_;
};

TEST_F(Probe, TheTestsInterpreterHasVelto) {
  PythonProbe found = probe(fs::path(testing::kVenvPython));
  ASSERT_TRUE(std::holds_alternative<PythonFound>(found));
  const auto& f = std::get<PythonFound>(found);
  EXPECT_TRUE(f.velto_found);
  EXPECT_EQ(check_python_version(found, "venv"), std::nullopt);
}

TEST_F(Probe, AVeltoFolderInTheWorkingFolderDoesNotCount) {
  // Run from a folder that holds a package named velto, the system Python still lacks it.
  tree_.write("work/velto/__init__.py", "");
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // because a failed ASSERT leaves the test at once.
  fs::path previous = fs::current_path();
  fs::current_path(tree_ / "work");
  PythonProbe found = probe("/usr/bin/python3");
  fs::current_path(previous);
  ASSERT_TRUE(std::holds_alternative<PythonFound>(found));
  EXPECT_FALSE(std::get<PythonFound>(found).velto_found);
}

TEST_F(Probe, BrokenInterpretersAreMissingOrUnusable) {
  // Prints a perfect line but exits with 1: the exit status counts as well as the text.
  fs::path liar = executable(tree_, "liar/python", "#!/bin/sh\necho 'zu-python 3.12.0 1'\nexit 1\n");
  fs::path mute = executable(tree_, "mute/python", "#!/bin/sh\necho hello\n");
  // The file exists but cannot be run, which gives unusable; missing is kept for a path with
  // nothing there.
  fs::path closed = tree_.write("closed/python", "#!/bin/sh\n");  // not executable
  fs::path old = executable(tree_, "old/python", "#!/bin/sh\nprintf '\\n zu-python 3.10.14 1 x\\n'\n");
  EXPECT_EQ(probe(tree_ / "missing/python"), PythonProbe(PythonMissing{}));
  EXPECT_EQ(probe(liar), PythonProbe(PythonUnusable{}));
  EXPECT_EQ(probe(mute), PythonProbe(PythonUnusable{}));
  EXPECT_EQ(probe(closed), PythonProbe(PythonUnusable{}));
  EXPECT_EQ(probe(old), PythonProbe(PythonFound{true, 3, 10, 14}));
}

TEST_F(Probe, ASlowInterpreterIsUnusableAfterTheLimitAndKilled) {
  auto pid_file = tree_ / "slow.pid";
  // The shell writes its own pid, and exec then puts sleep in the same process, so the file names
  // the very process that must be killed.
  fs::path slow = executable(tree_, "slow/python", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 300\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(slow, 200ms), PythonProbe(PythonUnusable{}));
  // Far below the 300 seconds of the sleep, yet generous for a slow machine with a limit of 200
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Guards the check below: kill with pid 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also needs it to be reaped.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(Probe, EachPathIsProbedOncePerProcessEvenAtOnce) {
  auto count = tree_ / "count";
  // Adds a line to the count file on each run, and the sleep keeps the first probe going while the
  // second one arrives.
  fs::path counted = executable(
      tree_, "counted/python",
      "#!/bin/sh\necho x >> '" + count.string() + "'\nsleep 0.1\necho 'zu-python 3.11.2 0'\n");
  auto a = asio::co_spawn(rt_->executor(), probe_python(counted), asio::use_future);
  auto b = asio::co_spawn(rt_->executor(), probe_python(counted), asio::use_future);
  EXPECT_EQ(a.get(), PythonProbe(PythonFound{false, 3, 11, 2}));
  EXPECT_EQ(b.get(), PythonProbe(PythonFound{false, 3, 11, 2}));
  // Repaired later: the first outcome stays.
  executable(tree_, "counted/python", "#!/bin/sh\necho 'zu-python 3.12.0 1'\n");
  EXPECT_EQ(probe(counted), PythonProbe(PythonFound{false, 3, 11, 2}));
  std::ifstream in(count);
  // The extra parentheses keep this from being read as the declaration of a function.
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "x\n");
}

TEST_F(Probe, AStopAbandonsTheProbeAndCachesNothing) {
  auto pid_file = tree_ / "hung.pid";
  fs::path hung = executable(tree_, "hung/python", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 300\n");
  StopSignal stop;
  auto waiting = asio::co_spawn(rt_->executor(), select_stop_or_locate(stop, hung), asio::use_future);
  pid_t pid = 0;
  // Waits until the pid can be read, so the stop hits an interpreter that is already running and
  // not a probe yet to start.
  ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> pid); }));
  stop.raise();
  // A bounded wait first, so a stop that goes unnoticed fails the test and does not hang it in
  // get.
  ASSERT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
  // Nothing was kept: repaired now, it is probed afresh.
  executable(tree_, "hung/python", "#!/bin/sh\necho 'zu-python 3.13.0 1'\n");
  // Unlike a finished probe, whose outcome outlives the repair, an abandoned one leaves the path
  // open: the new script's 3.13.0 is seen.
  EXPECT_EQ(probe(hung), PythonProbe(PythonFound{true, 3, 13, 0}));
}

}  // namespace
}  // namespace zu::runtime

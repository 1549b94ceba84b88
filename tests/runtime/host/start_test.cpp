// Starting node hosts: the project's own velto.zu.host from the tests' virtual environment, and
// scripted hosts that fail every way a start can fail. No start leaves a child behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "../async/test_support.hpp"
#include "raw_peer.hpp"
#include "scripted_host.hpp"
#include "core/util/child_groups.hpp"
#include "runtime/host/exit_status.hpp"
#include "runtime/host/node_host.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Starts node hosts through start_node_host and checks either the running host or the exact text
// of the error. Most scripts stand in for an interpreter through the wrapper from scripted_python;
// one test runs the real module and one reads the child's environment, arguments and descriptors
// back from a report file. The fixture blocks the test thread until a start or shutdown is done,
// except where a test must raise a stop in the middle. Values reach the scripts through
// environment variables, which have to be set before the start and stay set until the script has
// read them. SIGPIPE is ignored because a host may die before initialize is written to it.
const auto* const kStartSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Ends the messages for an interpreter that cannot be run and for a host that dies before it
// answers. Protocol errors and refusals go without it, since there the host did run and speak.
constexpr std::string_view kHint = "; set VELTO_ZU_PYTHON to a Python that has the velto package";

class Start : public ::testing::Test {
 protected:
  // The label, not the path, is what error messages show, so expected texts do not depend on the
  // temporary folder.
  NodeHostSpec spec_for(const fs::path& python, std::string label = "scripted/python") {
    NodeHostSpec spec;
    spec.python = python;
    spec.python_label = std::move(label);
    spec.project_folder = project_;
    spec.sources = {"nodes"};
    return spec;
  }
  std::expected<NodeHost, std::string> start(NodeHostSpec spec, std::optional<StopSignal> stop = std::nullopt,
                                             std::optional<CleanupFlag> flag = std::nullopt) {
    // Everything is captured by copy, so the coroutine does not refer to this function's
    // parameters.
    return testing::run_on(rt_->executor(), [=]() -> asio::awaitable<std::expected<NodeHost, std::string>> {
      co_return co_await start_node_host(spec, no_request_handler(), 300ms, stop, flag);
    });
  }
  std::optional<int> shut_down(NodeHost host) {
    // The lambda is not mutable, so it could not move from a host captured by value. Behind a
    // shared pointer the host can still be moved into shutdown_host.
    auto shared = std::make_shared<NodeHost>(std::move(host));
    return testing::run_on(rt_->executor(), [shared]() -> asio::awaitable<std::optional<int>> {
      co_return co_await shutdown_host(std::move(*shared), 2s);
    });
  }
  std::string started_host_error(std::string_view script) {
    // The counter gives each script a folder of its own (host1, host2, ...), so no case overwrites
    // the wrapper of another. A host that does start is dropped on return, with no shutdown.
    auto result = start(spec_for(testing::scripted_python(tree_, "host" + std::to_string(++count_), script)));
    if (result) return "started";
    return result.error();
  }

  std::unique_ptr<Runtime> rt_ = testing::start_runtime(2);
  core::testing::TempTree tree_;
  // Must stay below tree_: members are initialized in declaration order, and this one creates a
  // folder in the tree.
  fs::path project_ = tree_.mkdir("project");
  int count_ = 0;
};

TEST_F(Start, TheProjectsOwnHostAnswersInitializeAndShutsDown) {
  auto host = start(spec_for(fs::path(testing::kVenvPython), ".venv/bin/python"));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->initialize_result.protocol, "zu-node-protocol-v1");
  EXPECT_EQ(host->initialize_result.host.language, "python");
  EXPECT_TRUE(host->process.group_registered());
  EXPECT_TRUE(conn_is_open(host->connection));
  // Status 0 shows that the host left by itself after shutdown; one killed at the 2 s limit would
  // report signal 9.
  EXPECT_EQ(describe_exit_status(shut_down(std::move(*host))), "exited with status 0");
}

TEST_F(Start, EveryFailedInitializeIsOneMessage) {
  const std::string label = "the node host (scripted/python) ";
  // Scripts that sleep 300 s stay alive after misbehaving, so their message must come from what
  // they sent, not from an exit. For a version mismatch the side with the lower protocol number is
  // told to upgrade: v2 against v1 means zezuv-ud, v0 means velto. Error -32003 is read as a
  // mismatch too: with host_protocol in its data it is compared the same way, without it velto is
  // taken as the older side. Another code, such as -32600, is a plain refusal.
  const std::pair<std::string, std::string> cases[] = {
      {"read_message()\nsys.exit(1)\n",
       "the Python node host (scripted/python) exited with status 1 before it answered initialize" + std::string(kHint)},
      {"read_message()\nos.kill(os.getpid(), 9)\n",
       "the Python node host (scripted/python) was killed by signal 9 (SIGKILL) before it answered initialize" +
           std::string(kHint)},
      {"read_message()\nwrite_raw(b'garbage\\r\\n\\r\\n')\ntime.sleep(300)\n",
       R"(the Python node host (scripted/python) broke the protocol: the node host sent a malformed frame: a frame header line has no colon: "garbage")"},
      {"read_message()\nsend({'jsonrpc': '2.0', 'id': 99, 'result': init_result()})\ntime.sleep(300)\n",
       "the Python node host (scripted/python) broke the protocol: the node host answered request 99, which is not pending"},
      {"answer(read_message(), init_result('zu-node-protocol-v2', '1.4.0'))\ntime.sleep(300)\n",
       "the project's velto 1.4.0 speaks zu-node-protocol-v2 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade zezuv-ud"},
      {"answer(read_message(), init_result('zu-node-protocol-v0', ''))\ntime.sleep(300)\n",
       "the project's velto speaks zu-node-protocol-v0 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade velto"},
      {"fail(read_message(), -32003, 'no', {'host_protocol': 'zu-node-protocol-v3'})\ntime.sleep(300)\n",
       "the project's velto speaks zu-node-protocol-v3 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade zezuv-ud"},
      {"fail(read_message(), -32003, 'too old')\ntime.sleep(300)\n",
       "the project's velto does not speak zu-node-protocol-v1, which zezuv-ud 0.5.0 speaks: too old; upgrade velto"},
      {"fail(read_message(), -32600, 'not now')\ntime.sleep(300)\n",
       "the Python node host (scripted/python) refused initialize: not now"},
      {"answer(read_message(), ['zu-node-protocol-v1'])\ntime.sleep(300)\n",
       "the Python node host (scripted/python) answered initialize with something ZU cannot read: it holds the wrong "
       "number of items"},
      {"r = init_result(); r['host'].pop('sdk_version'); answer(read_message(), r)\ntime.sleep(300)\n",
       "the Python node host (scripted/python) answered initialize with something ZU cannot read: it has no "
       "sdk_version"},
      // Answered, then gone at once: the answer counts.
      {"answer(read_message(), init_result())\n", "started"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(script);
    // The whole text is compared, so a change of wording in the engine has to be made here too.
    EXPECT_EQ(started_host_error(script), message);
  }
}

TEST_F(Start, WhatTheChildIsGiven) {
  auto report = tree_ / "report";
  // The descriptors are listed before the report is opened, or the report's own would be among
  // them. The answer is sent only after the `with` block has closed the file, so the report is
  // complete once the start returns.
  std::string script = R"(
msg = read_message()
fds = [str(fd) for fd in range(256) if _fd_open(fd)]
with open(os.environ["ZU_REPORT"], "w") as out:
    json.dump({"cwd": os.getcwd(), "args": os.environ.get("ZU_ARGS"), "safe": os.environ.get("PYTHONSAFEPATH"),
               "fds": fds, "params": msg["params"]}, out)
answer(msg, init_result())
read_message()
)";
  // fstat fails on a descriptor that is not open, which makes it a test for each number from 0 to
  // 255.
  script = "def _fd_open(fd):\n    try:\n        os.fstat(fd)\n        return True\n    except OSError:\n        return False\n" + script;
  fs::path python = testing::scripted_python(tree_, "reporter", script);
  // The wrapper passes on what it was given.
  std::string wrapper = "#!/bin/sh\nexport ZU_ARGS=\"$*\"\nexec '" + python.string() + "' \"$@\"\n";
  // Two wrappers in a row: this one joins its arguments with spaces into ZU_ARGS, then calls the
  // inner one, which sees -P rather than -c first and so runs the script.
  fs::path outer = tree_.write("reporter/outer", wrapper);
  ::chmod(outer.c_str(), 0755);

  // What the engine holds must not reach the child: a lock file and a listening socket.
  int lock = ::open((tree_ / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // Also catches a failed open, since flock on -1 fails as well.
  ASSERT_GE(::flock(lock, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (tree_ / "s").string();
  // The path has to be shorter than sun_path, which is 108 bytes on Linux. The zeroed address
  // supplies the terminating null.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  for (std::string safe : {"", "keep"}) {
    SCOPED_TRACE(safe);
    // With the variable unset the engine supplies its own value, zezuv-ud; a value the user has
    // set, here keep, must pass through unchanged.
    if (safe.empty()) ::unsetenv("PYTHONSAFEPATH");
    else ::setenv("PYTHONSAFEPATH", safe.c_str(), 1);
    ::setenv("ZU_REPORT", report.c_str(), 1);
    auto host = start(spec_for(outer));
    ::unsetenv("ZU_REPORT");
    ::unsetenv("PYTHONSAFEPATH");
    ASSERT_TRUE(host) << host.error();
    auto seen = core::parse_json([&] {
      std::ifstream in(report);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->find("cwd")->as_text(), project_.string());
    EXPECT_EQ(seen->find("args")->as_text(), "-P -m velto.zu.host");
    EXPECT_EQ(seen->find("safe")->as_text(), safe.empty() ? "zezuv-ud" : safe);
    // Only the three standard streams may be open, so neither the lock nor the listener has come
    // through.
    EXPECT_EQ(core::compact_json(*seen->find("fds")), R"(["0","1","2"])");
    // Compared as text, so an extra, missing or reordered field fails as well.
    EXPECT_EQ(core::compact_json(*seen->find("params")),
              R"({"protocol":"zu-node-protocol-v1","engine":{"name":"zezuv-ud","version":"0.5.0"},"project_root":")" +
                  project_.string() + R"(","sources":["nodes"]})");
    // The script does not answer shutdown: its last read_message() returns and the script runs off
    // its end, which is still status 0.
    EXPECT_EQ(describe_exit_status(shut_down(std::move(*host))), "exited with status 0");
  }
  ::close(listener);
  ::close(lock);
}

TEST_F(Start, FailuresBeforeAnyChild) {
  auto marker = tree_ / "started";
  // The script creates the marker as its first act, so a missing marker proves that it never ran.
  std::string script = "open(os.environ['ZU_MARKER'], 'w').close()\nanswer(read_message(), init_result())\nread_message()\n";
  ::setenv("ZU_MARKER", marker.c_str(), 1);
  // An interpreter that does not exist.
  auto missing = start(spec_for(tree_ / "nowhere/python", "nowhere/python"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start the Python node host with nowhere/python: no such file" + std::string(kHint));
  // A project folder whose path is not UTF-8.
  NodeHostSpec bad = spec_for(testing::scripted_python(tree_, "utf8", script));
  // A lone 0xE9 opens a three-byte UTF-8 sequence that nothing completes, so the name is invalid.
  // The path would have to go into initialize as JSON text, hence the refusal before any child.
  bad.project_folder = tree_.mkdir("caf\xE9");
  auto refused = start(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the project folder's path is not UTF-8, which the node protocol needs");
  // A discovered interpreter that is too old; its probe stays cached.
  fs::path old = testing::scripted_python(tree_, "old", script);
  // Answers the "-c" probe with a made-up 3.10.14, just under the required 3.11, and hands
  // anything else to the scripted host. That host really runs on the tests' own Python, so it can
  // start once the probe is skipped.
  std::string wrapper = "#!/bin/sh\nif [ \"$1\" = -c ]; then echo 'zu-python 3.10.14 1'; exit 0; fi\nexec '" + old.string() + "'\n";
  fs::path old_outer = tree_.write("old/outer", wrapper);
  ::chmod(old_outer.c_str(), 0755);
  NodeHostSpec probed = spec_for(old_outer, "old/outer");
  probed.probe = true;
  auto too_old = start(probed);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error(), "old/outer is Python 3.10.14; ZU's node host needs Python 3.11 or later with velto: run uv "
                             "sync or pip install velto in the project, or set VELTO_ZU_PYTHON");
  // Covers both refusals above that had a working script behind them.
  EXPECT_FALSE(fs::exists(marker));
  // Given explicitly, the same interpreter is not probed and starts.
  probed.probe = false;
  auto given = start(probed);
  ASSERT_TRUE(given) << given.error();
  // The same marker now exists, which also shows that its absence before was not due to a script
  // unable to write it.
  EXPECT_TRUE(fs::exists(marker));
  ::unsetenv("ZU_MARKER");
  shut_down(std::move(*given));
}

TEST_F(Start, AStopWhileTheHostIsSilentKillsItAtOnce) {
  auto pid_file = tree_ / "pid";
  std::string script = "open(os.environ['ZU_PID'], 'w').write(str(os.getpid()))\nread_message()\ntime.sleep(300)\n";
  ::setenv("ZU_PID", pid_file.c_str(), 1);
  StopSignal stop;
  CleanupFlag flag = new_cleanup_flag();
  NodeHostSpec spec = spec_for(testing::scripted_python(tree_, "silent", script));
  // Spawned directly instead of through start(), which would block this thread and leave nobody to
  // raise the stop. The 20 s limit is far above the 5 s allowed below, so waiting it out would
  // fail the test.
  auto waiting = asio::co_spawn(rt_->executor(), start_node_host(spec, no_request_handler(), 20s, stop, flag), asio::use_future);
  pid_t pid = 0;
  // Waiting for the pid makes sure that the child is running, and has read ZU_PID, before the stop
  // is raised.
  ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> pid) && pid > 0; }));
  ::unsetenv("ZU_PID");
  auto raised = std::chrono::steady_clock::now();
  stop.raise();
  ASSERT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready);
  auto result = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 5s);  // no grace period waited
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the run was stopped while its node host initialized");
  // Signal 0 still reaches a zombie, so its failure means that the child was reaped as well as
  // killed.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(flag->load());
  // Raised before the start: no probe, no child.
  NodeHostSpec probed = spec;
  probed.probe = true;
  // The copy of the signal handed over here shares its state with `stop`, so it counts as raised
  // from the beginning.
  auto early = start(probed, stop);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the run was stopped while its node host initialized");
}

TEST_F(Start, AHostThatLeavesAGrandchildTakesItAlong) {
  auto pid_file = tree_ / "grandchild";
  // The sleep inherits the host's group and its stdout, so the pipe stays open after the host is
  // gone. The exit therefore has to be noticed from the child itself, not from the end of its
  // output. The host waits for initialize before it leaves, so the pid file is already written by
  // then.
  std::string script =
      "import subprocess\np = subprocess.Popen(['sleep', '300'])\nopen(os.environ['ZU_PID'], 'w').write(str(p.pid))\n"
      "read_message()\nos._exit(1)\n";
  ::setenv("ZU_PID", pid_file.c_str(), 1);
  auto result = start(spec_for(testing::scripted_python(tree_, "parent", script)));
  ::unsetenv("ZU_PID");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "the Python node host (scripted/python) exited with status 1 before it answered initialize" + std::string(kHint));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // An empty line means that the process is gone; ") Z" is a zombie, already dead but not yet
  // collected by whichever process adopted it.
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.empty() || line.find(") Z") != std::string::npos;
  }));
}

TEST_F(Start, NoHostStartsOnceTheCommandIsStopping) {
  // In a child process of its own (started afresh, with a runtime): closing the registry is for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary again for this statement, so the registry of the
  // main test process stays open for other tests. _Exit reports the verdict as 0 or 1 without
  // running destructors or exit handlers.
  EXPECT_EXIT(
      {
        core::kill_all_child_groups();
        auto result = start(spec_for(fs::path(testing::kVenvPython)));
        std::_Exit(!result && result.error() == "the command is stopping, so no node host starts" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zu::runtime

// The planning host runtime against a scripted host (set as VELTO_ZU_PYTHON, as a user would) and
// against the project's own velto.zu.host: its states, its remembered failures, and calls from plain
// threads and from threads inside another runtime.

#include <gtest/gtest.h>

#include <fstream>

#include "../async/test_support.hpp"
#include "raw_peer.hpp"
#include "scripted_host.hpp"
#include "core/loading/plan_loading.hpp"
#include "runtime/host/node_host_runtime.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::JsonValue;

// Drives NodeHostRuntime through open_project, describe and build, mostly against a small Python
// script that plays the host. The fixture points VELTO_ZU_PYTHON at that script, and each of its
// processes writes to the file named by ZU_LOG. The tests read this log back: the number of start
// lines tells whether a host was reused, replaced or left failed, and the last lines tell whether
// it was shut down in order. Two tests unset the variable and put an interpreter in the project's
// own .venv instead.
const auto* const kPlanningSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// describe's first target names what the host does; build's function too. Starts and the ending
// messages go to $ZU_LOG.
constexpr std::string_view kPlanningHost = R"(
def log(text):
    with open(os.environ["ZU_LOG"], "a") as f:
        f.write(text + "\n")
log("start %d" % os.getpid())
while True:
    msg = read_message()
    if msg is None:
        sys.exit(0)
    method = msg.get("method")
    if method == "initialize":
        answer(msg, init_result())
    elif method in ("shutdown", "exit"):
        log(method)
        if method == "shutdown":
            answer(msg, None)
        else:
            sys.exit(0)
    elif method == "describe":
        targets = msg["params"]["targets"]
        what = targets[0]["path"] if targets else "none"
        if what == "bad.py":
            answer(msg, {"modules": 5})
        elif what == "die.py":
            sys.exit(1)
        elif what == "ask.py":
            send({"jsonrpc": "2.0", "id": "q", "method": "fact", "params": {}})
            reply = read_message()
            answer(msg, {"modules": [{"path": "ask.py", "error": reply["error"]["message"]}], "builtins": []})
        else:
            answer(msg, {"modules": [], "builtins": []})
    elif method == "build":
        if msg["params"]["function"] == "refuse":
            fail(msg, -32005, "no builder", {"exception": "KeyError"})
        else:
            answer(msg, {"document": {"zu": "workflow/v1", "pid": os.getpid()}, "takes_anchor": ""})
)";

class Planning : public ::testing::Test {
 protected:
  // Both variables belong to the whole process and reach the host by inheritance, so they must be
  // set before a test makes a call that starts one. The script logs its start before it reads any
  // message.
  void SetUp() override {
    ::setenv("ZU_LOG", log_.c_str(), 1);
    ::setenv("VELTO_ZU_PYTHON", testing::scripted_python(tree_, "planner", kPlanningHost).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZU_LOG");
    ::unsetenv("VELTO_ZU_PYTHON");
  }
  // A file that does not exist yet reads as no lines, which is how a test sees that no host was
  // started. The script closes the file after each write, so a line is there as soon as its log
  // call is over.
  std::vector<std::string> log() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts processes, not successful handshakes: the start line is written before initialize is
  // read.
  std::size_t starts() {
    auto lines = log();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("start "); });
  }
  // The scripted host picks its behaviour from the first target's path. A path it does not know,
  // such as a.py, gets an empty but valid answer.
  static DescribeParams target(std::string path) {
    DescribeParams p;
    p.targets.push_back(DescribeTarget{std::move(path), std::nullopt});
    return p;
  }
  // Flattens both kinds of error into one text so that two failures can be compared directly. A
  // host's own error becomes, for example, "rpc -32005 no builder"; the runtime's own wording
  // passes unchanged.
  static std::string error_of(const HostCallError& e) {
    if (auto* text = std::get_if<std::string>(&e)) return *text;
    return "rpc " + std::to_string(std::get<RpcError>(e).code) + " " + std::get<RpcError>(e).message;
  }

  // Must stay declared before log_ and project_, whose initializers use it.
  core::testing::TempTree tree_;
  fs::path log_ = tree_ / "log";
  fs::path project_ = tree_.mkdir("project");
};

TEST_F(Planning, NothingStartsBeforeAProjectIsOpen) {
  NodeHostRuntime host;
  auto early = host.describe(target("a.py"));
  ASSERT_FALSE(early);
  EXPECT_EQ(error_of(early.error()), "the node host has no project: open one before describe or build");
  // Without a project the interpreter check has no answer to give, and neither it nor the refused
  // describe may start a process.
  EXPECT_EQ(host.check_interpreter(), std::nullopt);
  EXPECT_EQ(starts(), 0u);
  ASSERT_TRUE(host.open_project(project_, {}));
  EXPECT_TRUE(host.describe(target("a.py")));  // not remembered
  EXPECT_EQ(host.host_description()->host.language, "python");
  auto probe = host.check_interpreter();
  ASSERT_TRUE(probe && std::holds_alternative<PythonFound>(*probe));
}

TEST_F(Planning, TheHostIsKeptWhileTheProjectStaysTheSame) {
  NodeHostRuntime host;
  ASSERT_TRUE(host.open_project(project_, {"a", "b"}));
  ASSERT_TRUE(host.describe(target("a.py")));
  fs::path previous = fs::current_path();
  // The working directory is shared by the whole process, so it is saved and put back. From the
  // tree's root, "./project//" names the same folder as the absolute project_.
  fs::current_path(tree_.root());
  EXPECT_TRUE(host.open_project("./project//", {"a", "b"}));  // the same folder, written otherwise
  fs::current_path(previous);
  ASSERT_TRUE(host.describe(target("a.py")));
  EXPECT_EQ(starts(), 1u);
  // A folder that cannot be resolved is refused before anything changes: the next describe still
  // works, on the same process.
  auto empty = host.open_project("", {"a", "b"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the project folder cannot be named: cannot make an empty path absolute");
  ASSERT_TRUE(host.describe(target("a.py")));
  EXPECT_EQ(starts(), 1u);
  ASSERT_TRUE(host.open_project(project_, {"b", "a"}));  // another order: another list
  // Read with no waiting, so the old host must have handled exit by the time open_project returns.
  // As the last line is not a start, the new host has not been started yet either; the next
  // describe does that.
  EXPECT_EQ(log().back(), "exit");
  ASSERT_TRUE(host.describe(target("a.py")));
  EXPECT_EQ(starts(), 2u);
}

TEST_F(Planning, AnUnreadableAnswerIsRememberedUntilTheProjectChanges) {
  NodeHostRuntime host;
  ASSERT_TRUE(host.open_project(project_, {}));
  const std::string text = "the Python node host answered describe with a result ZU cannot read: ";
  auto bad = host.describe(target("bad.py"));
  ASSERT_FALSE(bad);
  // Only the beginning is compared, because the rest is the detail given by whatever read the
  // answer.
  EXPECT_EQ(error_of(bad.error()).rfind(text, 0), 0u) << error_of(bad.error());
  // The script would answer a.py properly, so getting the old text again shows that the request
  // was never sent.
  EXPECT_EQ(error_of(host.describe(target("a.py")).error()), error_of(bad.error()));
  BuildParams b{"b.py", "make", {}, "."};
  // The failure belongs to the project's host and not to one method: build repeats the text that
  // describe produced.
  EXPECT_EQ(error_of(host.build(b).error()), error_of(bad.error()));
  ASSERT_TRUE(host.open_project(project_, {}));  // the same: still failed
  EXPECT_EQ(error_of(host.describe(target("a.py")).error()), error_of(bad.error()));
  EXPECT_EQ(starts(), 1u);
  // A different list makes this another project, which clears the failure and lets a second
  // process start.
  ASSERT_TRUE(host.open_project(project_, {"other"}));
  EXPECT_TRUE(host.describe(target("a.py")));
  EXPECT_EQ(starts(), 2u);
}

TEST_F(Planning, TheHostsOwnErrorsPassAndItsEndIsWorded) {
  NodeHostRuntime host;
  ASSERT_TRUE(host.open_project(project_, {}));
  BuildParams refuse{"b.py", "refuse", {}, "."};
  auto refused = host.build(refuse);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<RpcError>(refused.error()));
  // Code, message and data are all compared, so the host's error must come through with its
  // exception name intact.
  EXPECT_EQ(std::get<RpcError>(refused.error()), (RpcError{-32005, "no builder", *core::parse_json(R"({"exception":"KeyError"})")}));
  BuildParams make{"b.py", "make", {}, "."};
  // An error answered by the host is not a failure of the host, so unlike an unreadable answer it
  // is not remembered.
  auto built = host.build(make);
  ASSERT_TRUE(built);
  EXPECT_EQ(starts(), 1u);  // the same host answered both
  // A request the host sends meanwhile is refused, and describe is still answered.
  auto asked = host.describe(target("ask.py"));
  ASSERT_TRUE(asked);
  // The script sends its own request while describe is pending and copies the error it gets back
  // into this module, so the text checked here is what the runtime told the host.
  EXPECT_EQ(std::get<FailedModule>(asked->modules.at(0)).error, "the engine serves no fact here");
  auto died = host.describe(target("die.py"));
  ASSERT_FALSE(died);
  EXPECT_EQ(error_of(died.error()), "the node host exited with status 1 while answering describe");
  // The wording still says describe although build was called, because the remembered failure is
  // repeated and no new host is tried.
  EXPECT_EQ(error_of(host.build(make).error()), "the node host exited with status 1 while answering describe");
  EXPECT_EQ(starts(), 1u);
}

TEST_F(Planning, AFailedStartIsRememberedAndNamesTheInterpreter) {
  // This script takes the initialize request and exits without answering. It writes no start line,
  // so only the error texts can be checked here.
  fs::path broken = testing::scripted_python(tree_, "broken", "read_message()\nsys.exit(1)\n");
  ::setenv("VELTO_ZU_PYTHON", broken.c_str(), 1);
  NodeHostRuntime host;
  ASSERT_TRUE(host.open_project(project_, {}));
  auto first = host.describe(target("a.py"));
  ASSERT_FALSE(first);
  std::string label = broken.string();  // outside the project: named in full
  EXPECT_EQ(error_of(first.error()), "the Python node host (" + label +
                                         ") exited with status 1 before it answered initialize; set VELTO_ZU_PYTHON "
                                         "to a Python that has the velto package");
  EXPECT_EQ(error_of(host.build(BuildParams{"b.py", "f", {}, "."}).error()), error_of(first.error()));
}

TEST_F(Planning, FromInsideAnotherRuntimeTheResultsAreTheSame) {
  auto rt = testing::start_runtime(1);
  auto host = std::make_shared<NodeHostRuntime>();
  // The calls are plain ones with no co_await, so they occupy the runtime's single worker until
  // they return. They would hang if anything they wait for needed that worker.
  bool ok = testing::run_on(rt->executor(), [host, this]() -> asio::awaitable<bool> {
    bool opened = host->open_project(project_, {}).has_value();
    bool described = host->describe(target("a.py")).has_value();
    auto built = host->build(BuildParams{"b.py", "make", {}, "."});
    co_return opened && described && built.has_value();
  });
  EXPECT_TRUE(ok);
  testing::run_on(rt->executor(), [&host]() -> asio::awaitable<void> {
    // This destroys the runtime only if it is the last owner, so the copy captured by the earlier
    // lambda must be gone by now.
    host.reset();  // destroyed on a worker of another runtime: the host is still shut down
    co_return;
  });
  auto lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "shutdown");
  EXPECT_EQ(lines.back(), "exit");
}

TEST_F(Planning, DroppingTheRuntimeShutsTheHostDown) {
  {
    // The inner scope makes the destructor run before the log is read. As nothing waits
    // afterwards, the destructor must not return until the host has logged exit.
    NodeHostRuntime host;
    ASSERT_TRUE(host.open_project(project_, {}));
    ASSERT_TRUE(host.describe(target("a.py")));
  }
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "shutdown");
  EXPECT_EQ(lines[2], "exit");
}

TEST_F(Planning, TheProjectsOwnHostDescribesAndBuilds) {
  ::unsetenv("VELTO_ZU_PYTHON");
  tree_.write("project/nodes/tint.py", R"(from velto import node

@node(name="tint.apply", inputs={"image": "image"}, outputs={"image": "image/png"})
def tint(ctx, image):
    return {"image": image}
)");
  tree_.write("project/flows.py", R"(
def make(who="x"):
    return {"zu": "workflow/v1", "steps": {"a": {"uses": "zu/text@1", "with": {"text": who}}}}
)");
  // The project's own .venv interpreter (a link would leave the virtual environment behind).
  fs::path own = tree_.write("project/.venv/bin/python", "#!/bin/sh\nexec '" + std::string(testing::kVenvPython) + "' \"$@\"\n");
  ::chmod(own.c_str(), 0755);
  NodeHostRuntime host;
  // The same object is used here through the interface that core sees, with core's own request and
  // result types.
  core::NodeHostOps& ops = host;
  ASSERT_TRUE(ops.set_project(project_, {}));
  core::DescribeRequest request;
  request.targets.push_back(core::DescribeTarget{"nodes/tint.py", std::nullopt});
  auto described = ops.describe(request);
  ASSERT_TRUE(described) << described.error().message;
  ASSERT_EQ(described->modules.size(), 1u);
  const auto& module = std::get<core::DescribedModule>(described->modules[0]);
  ASSERT_EQ(module.types.size(), 1u);
  // The attribute is the Python function's name, not the name "tint.apply" given to the decorator.
  EXPECT_EQ(module.types[0].attribute, "tint");
  core::BuildRequest build{"flows.py", "make", {{"who", "zu"}}, project_.string()};
  auto built = ops.build(build);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->document.find("zu")->as_text(), "workflow/v1");
  auto missing = ops.build(core::BuildRequest{"flows.py", "nope", {}, project_.string()});
  ASSERT_FALSE(missing);  // the host's own refusal, with its data
  EXPECT_FALSE(missing.error().message.empty());
}

// The sample project's Python node, as planning meets it: its workflow loads, and its type is
// described by one real host started from the project's own .venv.
TEST_F(Planning, TheSampleProjectsNodeResolvesThroughItsOwnHost) {
  ::unsetenv("VELTO_ZU_PYTHON");
  // Works on a copy, so that replacing .venv leaves the source tree alone. Any .venv that came
  // along is removed first; remove_all accepts a path that is not there.
  fs::path sample = tree_ / "sample";
  fs::copy(fs::path(ZU_SOURCE_DIR) / "examples" / "sample", sample, fs::copy_options::recursive);
  fs::remove_all(sample / ".venv");
  fs::path own = tree_.write("sample/.venv/bin/python", "#!/bin/sh\nexec '" + std::string(testing::kVenvPython) + "' \"$@\"\n");
  ::chmod(own.c_str(), 0755);
  NodeHostRuntime host;
  auto loaded = core::load_project_workflows("workflows/framed.yaml", sample, {}, host);
  ASSERT_TRUE(loaded) << loaded.error().message;
  core::NodeRegistry registry(sample, {}, {}, {});
  auto resolved = registry.resolve_uses("./nodes/frame.py#frame", host);
  // The result is a variant, so a null pointer here means a refusal or some other outcome; the
  // message below tells the two apart.
  auto* type = std::get_if<std::shared_ptr<const core::NodeType>>(&resolved);
  ASSERT_TRUE(type) << (std::holds_alternative<core::UsesRefused>(resolved) ? std::get<core::UsesRefused>(resolved).message
                                                                           : std::string("not a node type"));
  EXPECT_EQ((*type)->spec->name, "frame");
  EXPECT_EQ((*type)->identity.rfind("nodes/frame.py#frame@source:", 0), 0u) << (*type)->identity;
  // Compared as text, so the order of the parameters and of the keys inside them matters as well
  // as their values.
  EXPECT_EQ(core::compact_json(JsonValue((*type)->spec->params)),
            R"({"border":{"type":"integer","minimum":0,"maximum":256,"default":24},"colour":{"type":"string","default":"#f4efe6"}})");
  ASSERT_TRUE(host.host_description());
  EXPECT_EQ(host.host_description()->protocol, "zu-node-protocol-v1");
}

TEST(PythonLabel, SeenFromTheProject) {
  EXPECT_EQ(python_label("/w/p/.venv/bin/python", "/w/p", std::nullopt), ".venv/bin/python");
  // From /w/home/sub/p two steps up lead to /w/home, which gives "../../.venv/bin/python". The
  // climb is made because the interpreter lies under the folder passed as third argument; one
  // outside both folders, as in the next case, is named in full.
  EXPECT_EQ(python_label("/w/home/.venv/bin/python", "/w/home/sub/p", fs::path("/w/home")), "../../.venv/bin/python");
  EXPECT_EQ(python_label("/usr/bin/python3", "/w/p", fs::path("/w/home")), "/usr/bin/python3");
  // A bare command name is not a path that can be made relative, so it stays as it is.
  EXPECT_EQ(python_label("python3", "/w/p", std::nullopt), "python3");
}

}  // namespace
}  // namespace zu::runtime

// Steps on the node-host road with the project's own Python node host: built-in types run by the
// host, project nodes that fail, cancel, sleep past their time limit or leave odd files behind, all
// on a real store, event log and runtime with 1 and 4 workers, each step served by its HostSession.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <fmt/format.h>

#include "../host/scripted_host.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/hosted_step.hpp"
#include "runtime/store/read_whole.hpp"
#include "step_rig.hpp"

namespace zu::testing {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;

// Collects the text lines handed to it in order of arrival. The fixture gives this one sink to
// both the session factory and the host runner, so appends take the lock. The text is copied
// because a string_view does not own what it points to.
class Lines final : public rt::LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// Counts the entries of /proc/self/fd, so it works on Linux only. The descriptor the iterator
// itself holds open is counted too, but that happens in both counts and cancels out when SetUp's
// number is compared with TearDown's.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) (void)entry, ++n;
  return n;
}

// The test parameter is the number of workers given to StepRig. SetUp and TearDown form a pair
// around the test body: the first notes how many descriptors are open, the second closes the pool,
// drops the rig and expects the same number again, so a test that leaves a pipe or file open fails
// here even if its own checks pass.
class HostedSteps : public ::testing::TestWithParam<std::size_t> {
 protected:
  // SIGPIPE is ignored because its default action ends the process: with it ignored, a write to a
  // pipe whose reader has exited returns an error instead of killing the test run.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // This has to come before the rig and the pool are made, or the descriptors they open would be
    // part of the baseline and a leak among them would go unnoticed.
    descriptors_ = open_descriptors();
    rig_ = std::make_unique<StepRig>(GetParam());
    project_ = rig_->root() / "project";
    fs::create_directories(project_ / "nodes");
    // The project gets its own copy of the node source under nodes/, the same relative path that
    // project_node writes into `uses` and into the body.
    fs::copy_file(fs::path(ZU_FIXTURES_DIR) / "steps" / "nodes" / "steps.py", project_ / "nodes" / "steps.py");
    rt::NodeHostSpec spec;
    spec.python = fs::path(rt::testing::kVenvPython);
    spec.python_label = ".venv/bin/python";
    spec.project_folder = project_;
    pool_ = rt::NodeHostPool::create(spec, 2, std::chrono::milliseconds(300));
    host_ = std::make_shared<rt::PoolHostRunner>(pool_, rt::host_session_factory(nullptr, lines_), lines_);
  }
  // The order matters. Closing the pool is asynchronous work that runs on the rig's executor, so
  // it must finish while the rig still exists. The folder check needs the rig's store, and the
  // descriptor count comes last, once the pool, the runner and the rig have been released. The
  // lambda captures its own copy of the shared pointer.
  void TearDown() override {
    auto pool = pool_;
    EXPECT_TRUE(rt::testing::run_on(rig_->executor(), [pool]() { return pool->close(); }));
    EXPECT_TRUE(pool_->cleanup_verified());
    // No attempt leaves its work folder behind.
    std::vector<std::string> left;
    // The work folder may not exist, and directory_iterator throws on a missing path, hence the
    // test first.
    if (fs::exists(rig_->store().root() / "work"))
      for (const auto& entry : fs::directory_iterator(rig_->store().root() / "work"))
        if (entry.is_directory()) left.push_back(entry.path().filename().string());
    // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
    // names of the folders left behind.
    EXPECT_EQ(left, std::vector<std::string>{});
    pool_.reset();
    host_.reset();
    rig_.reset();
    EXPECT_EQ(open_descriptors(), descriptors_);
  }

  // Builds the context for one function of steps.py. The path and the step are the id up to the
  // '#', so "f#1" gives "f"; an id without '#' is used whole, since find then returns npos. No
  // result identity, inputs or time limit are set: a test that needs them adds them to the
  // returned context.
  rt::InstanceContext project_node(const std::string& attribute, core::JsonObject params,
                                   core::PortMap outputs, std::string id = "p#1") {
    rt::InstanceContext c;
    c.id = id;
    c.path = id.substr(0, id.find('#'));
    c.step = c.path;
    c.take = {1};
    c.uses = "nodes/steps.py#" + attribute;
    c.type_identity = c.uses + "@source:" + std::string(64, '0');
    auto spec = std::make_shared<core::NodeSpec>();
    spec->name = attribute;
    spec->params = std::move(params);
    spec->outputs = std::move(outputs);
    c.node_type = spec;
    c.body = rt::StepBody{rt::StepBody::Project{"nodes/steps.py", attribute}};
    return c;
  }
  // Gives each name an empty object as its declaration.
  static core::JsonObject declared(std::initializer_list<const char*> names) {
    core::JsonObject params;
    for (const char* n : names) params.insert({n, JsonValue(core::JsonObject{})});
    return params;
  }
  // The parsed type is dereferenced unchecked, so `kind` must be a spelling that parse_port_type
  // accepts.
  static core::PortMap port(const char* name, const char* kind) {
    core::PortMap ports;
    ports.insert({name, *core::parse_port_type(kind)});
    return ports;
  }
  // The caller may be left null for steps that make no paid call; the host runner is the fixture's
  // own.
  rt::StepRoads roads(std::shared_ptr<rt::CapabilityCaller> caller = nullptr) { return {host_, caller, {}}; }

  std::size_t descriptors_ = 0;
  std::unique_ptr<StepRig> rig_;
  fs::path project_;
  std::shared_ptr<rt::NodeHostPool> pool_;
  std::shared_ptr<rt::PoolHostRunner> host_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Runs each HostedSteps test twice, on one worker and on four, so that work which holds its thread
// while waiting shows up in the first and races have a chance to show in the second.
INSTANTIATE_TEST_SUITE_P(Workers, HostedSteps, ::testing::Values(std::size_t{1}, std::size_t{4}));

// The dispatches share one rig, so their events pile up in one log, and the list compared at the
// end covers them in the order they were made. Adding, removing or moving a dispatch here means
// changing `expected` too.
TEST_P(HostedSteps, TheStepRoadInOrder) {
  StepRig& rig = *rig_;
  // A built-in the host runs: a miss, then a hit that leases no host, with cost_usd last.
  rt::InstanceContext copy = StepRig::context("files.copy", "c#1");
  core::FileRef input = rig.stored_file("first bytes", "in.bin", "file");
  copy.with = {{"file", core::Value(input)}};
  // The read set is derived from `with`, not kept in step with it, so it has to be computed again
  // whenever the inputs change, as is done for `edited` below.
  copy.read_files = rt::instance_read_files(copy.with);
  // The identity under which the result is recorded. The second dispatch finds that record;
  // `edited` keeps the same identity, which leaves the read set as the reason for its miss.
  copy.result_identity = std::string(64, 'a');
  auto miss = rig.dispatch(copy, roads());
  ASSERT_TRUE(miss.outcome.finished()) << miss.outcome.text.value_or("");
  ASSERT_TRUE(miss.outcome.outputs.at("file").is_file());
  EXPECT_EQ(miss.outcome.outputs.at("file").as_file().digest, input.digest);
  // The output is named after the step and the port, not after the input: step "c" and port "file"
  // give "c/file", although the source was called in.bin. The digest is unchanged because the
  // bytes are.
  EXPECT_EQ(miss.outcome.outputs.at("file").as_file().name, "c/file");
  const auto holds = rig.services()->hold_counter.load();
  auto hit = rig.dispatch(copy, roads());
  ASSERT_TRUE(hit.outcome.finished());
  EXPECT_EQ(rig.services()->hold_counter.load(), holds);  // no attempt ran
  EXPECT_EQ((hit.outcome.facts.end() - 1)->first, "cost_usd");
  // The input file changed since the record: its read set differs, so the step runs again.
  rt::InstanceContext edited = copy;
  edited.with = {{"file", core::Value(rig.stored_file("edited bytes", "in.bin", "file"))}};
  edited.read_files = rt::instance_read_files(edited.with);
  auto again = rig.dispatch(edited, roads());
  ASSERT_TRUE(again.outcome.finished());

  // Five node errors, then a success, under engine retries.
  const std::string counter = (rig.root() / "flaky.count").string();
  // The counter file lies in the rig's root, outside the store's work folder, so it can outlast a
  // single attempt. With `fails` at 5 the first five attempts raise and the sixth returns the
  // text.
  rt::InstanceContext flaky = project_node("flaky", declared({"counter", "fails"}), port("out", "text"), "f#1");
  // The retry mode is set on a copy of the spec, which then replaces the one project_node made.
  auto spec = std::make_shared<core::NodeSpec>(*flaky.node_type);
  spec->retry = core::RetryMode::Engine;
  flaky.node_type = spec;
  flaky.with = {{"counter", core::Value(counter)}, {"fails", core::Value(5)}};
  auto retried = rig.dispatch(flaky, roads());
  ASSERT_TRUE(retried.outcome.finished()) << retried.outcome.text.value_or("");
  const core::FileRef& made = retried.outcome.outputs.at("out").as_file();
  EXPECT_EQ(made.kind, "text/plain");
  // An unreadable file becomes an empty string here, so it shows up as a text mismatch rather than
  // an exception.
  EXPECT_EQ(rt::read_whole_file(*rt::digest_path(rig.store(), made.digest)).value_or(""), "made after 5 failures");
  // The fact the node reported through its session comes before the result's own, cost_usd last.
  std::vector<std::string> names;
  for (const auto& [name, value] : retried.outcome.facts) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"seen", "attempts", "cost_usd"}));

  // The node's own cancel is its failure, not a stop.
  auto cancelled = rig.dispatch(project_node("own_cancel", {}, {}, "k#1"), roads());
  // `stopped` stays false because the run itself goes on; the cancel appears in the event list as
  // a node_failed with the code "cancelled".
  EXPECT_FALSE(cancelled.stopped);

  // A paid call that does not answer within 2.5 seconds.
  auto waits = std::make_shared<ScriptedCaller>();
  // The scripted caller holds back its answer until it is told to stop, so the 2.5 second limit is
  // what ends this step.
  waits->wait_for_stop = true;
  rt::InstanceContext paid = StepRig::context("image.generate", "g#1");
  paid.timeout_s = 2.5;
  auto timed = rig.dispatch(paid, roads(waits));

  std::vector<std::string> seen;
  // Each event is reduced to its kind plus the field that tells it apart. The code goes through
  // compact_json, which keeps a string code in quotes and a missing one as null: the time limit
  // gives "node_failed ran past 2.5 seconds null", the cancel ends in "\"cancelled\"".
  // node_started is dropped to keep the list to outcomes and retries.
  for (const auto& e : rig.events()) {
    std::string kind = e.at("event").as_text();
    if (kind == "node_started") continue;
    if (kind == "node_finished") kind += " " + e.at("cache").as_text();
    if (kind == "node_retry") kind += " " + e.at("error").as_text();
    if (kind == "node_failed") kind += " " + e.at("error").as_text() + " " + core::compact_json(e.at("code"));
    seen.push_back(kind);
  }
  // The first three entries are the copy, its repeat and the edited input. The flaky step then
  // adds five retries and a finish, which counts as a miss because the node really ran.
  std::vector<std::string> expected = {"node_finished miss", "node_finished hit", "node_finished miss"};
  for (int i = 0; i < 5; ++i) expected.push_back("node_retry ValueError: bad size");
  expected.push_back("node_finished miss");
  expected.push_back("node_failed user pressed stop \"cancelled\"");
  expected.push_back("node_failed ran past 2.5 seconds null");
  EXPECT_EQ(seen, expected);
  // Polled rather than read once, because the stop may reach the caller after the step has already
  // been reported as timed out.
  EXPECT_TRUE(rt::testing::eventually([&] { return waits->saw_stop.load(); }));
}

// The node asks to sleep for 3 seconds, twelve times its limit, so it cannot finish first even on
// a slow machine. The failure text repeats the limit as given, and the event's code is null,
// unlike the node's own cancel, which has one.
TEST_P(HostedSteps, ATimeLimitOnTheHostRoad) {
  rt::InstanceContext sleeper = project_node("sleeper", declared({"seconds"}), {}, "z#1");
  sleeper.with = {{"seconds", core::Value(3)}};
  sleeper.timeout_s = 0.25;
  auto result = rig_->dispatch(sleeper, roads());
  EXPECT_EQ(result.outcome.text, "ran past 0.25 seconds");
  EXPECT_EQ(rig_->events().back().at("code"), JsonValue(nullptr));
}

TEST_P(HostedSteps, WhatANodeLeavesInItsWorkFolder) {
  // The file a link could lead to outside the work folder. The stream is a temporary, so it is
  // flushed and closed at the end of this statement, and the path is put in the environment before
  // the first dispatch, in time for a host process started later to inherit it.
  fs::path outside = rig_->root() / "secret.txt";
  std::ofstream(outside) << "outside the work folder";
  ::setenv("ZU_OUTSIDE", outside.c_str(), 1);
  struct Case {
    const char* how;
    std::string expected;  // the stored content, or the failure's text
    bool finished;
  };
  // A link that stays inside the work folder is followed and its content stored, while one that
  // leads out is refused with the same wording as a fifo. The last two cases are refused for what
  // the node reports, an undeclared output and a fact reserved to the engine, not for the kind of
  // file it left.
  std::vector<Case> cases = {
      {"read_only_tree", "kept", true},
      {"link_in", "inside", true},
      {"link_out", "output out: out.bin is not a file inside the work dir", false},
      {"fifo", "output out: pipe is not a file inside the work dir", false},
      {"undeclared", "leaves returned undeclared outputs ['extra']", false},
      {"cost", "the fact cost_usd is the engine's: a node may not report it", false},
  };
  for (const auto& c : cases) {
    rt::InstanceContext leaves = project_node("leaves", declared({"how"}), port("out", "file"), "w#1");
    leaves.with = {{"how", core::Value(c.how)}};
    // Hashing the case name gives each case its own identity, so no case can be answered from the
    // record of another, although they share the id "w#1".
    leaves.result_identity = core::sha256_hex(c.how);
    auto result = rig_->dispatch(leaves, roads());
    ASSERT_EQ(result.outcome.finished(), c.finished) << c.how << ": " << result.outcome.text.value_or("");
    if (c.finished) {
      const core::FileRef& out = result.outcome.outputs.at("out").as_file();
      EXPECT_EQ(rt::read_whole_file(*rt::digest_path(rig_->store(), out.digest)).value_or(""), c.expected) << c.how;
    } else {
      EXPECT_EQ(result.outcome.text, c.expected) << c.how;
      // Refusals of a node's result carry a code, where the time limit above leaves it null.
      EXPECT_EQ(rig_->events().back().at("code"), JsonValue("invalid_params")) << c.how;
      // A refused result writes no record.
      EXPECT_FALSE(rt::load_result_record(rig_->store(), *leaves.result_identity, leaves.read_files)) << c.how;
    }
  }
  ::unsetenv("ZU_OUTSIDE");
}

}  // namespace
}  // namespace zu::testing

namespace zu::testing {
namespace {

// A host whose every run fails with the body it was handed, so a test sees what "run" carried.
constexpr std::string_view kBodyEchoHost = R"(
while True:
    msg = read_message()
    if msg is None:
        sys.exit(0)
    method = msg.get("method")
    if method == "initialize":
        answer(msg, init_result())
    elif method == "shutdown":
        answer(msg, None)
    elif method == "exit":
        sys.exit(0)
    elif method == "run":
        fail(msg, -32000, "body " + json.dumps(msg["params"]["body"], sort_keys=True))
)";

class CatalogRoads : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Workers, CatalogRoads, ::testing::Values(std::size_t{1}, std::size_t{4}));

// Runs the whole catalogue and checks, by body kind, who served the step: capabilities reach the
// scripted caller, Python bodies reach the echo host, engine bodies are skipped for want of a
// candidate, and types without a body fail with a fixed text.
TEST_P(CatalogRoads, EveryBuiltInTypeTakesItsBodysRoad) {
  ::signal(SIGPIPE, SIG_IGN);
  StepRig rig(GetParam());
  core::testing::TempTree tree;
  rt::NodeHostSpec spec;
  spec.python = rt::testing::scripted_python(tree, "echo", kBodyEchoHost);
  spec.python_label = "echo/python";
  spec.project_folder = tree.mkdir("project");
  auto pool = rt::NodeHostPool::create(spec, 1, std::chrono::milliseconds(300));
  // Opens a session from the seed and the host connection, and hands back the tally of that same
  // session beside it.
  auto sessions = [](const rt::HostConnection& connection, rt::StopSignal stop, const rt::StepSessionSeed& seed) {
    auto session = rt::host_shared_state_new(
        {seed.services, seed.context, seed.run_id, seed.work_dir, seed.files, connection, std::move(stop), {}, nullptr});
    return rt::OpenedStepSession{session, session->tally()};
  };
  auto caller = std::make_shared<ScriptedCaller>();
  rt::StepRoads roads{std::make_shared<rt::PoolHostRunner>(pool, sessions, nullptr), caller, {}};
  std::map<core::BodyKind, int> counted;
  std::size_t paid = 0;
  for (const core::BuiltinType& type : core::builtin_catalog()) {
    rt::InstanceContext context = StepRig::context(type.name, fmt::format("t{}#1", counted.size()));
    ++counted[type.body];
    auto services = rig.services();
    auto shared = std::make_shared<const rt::InstanceContext>(context);
    // execute_step is called directly, not through rig.dispatch, so its result and code are
    // checked without the event log. Capturing by reference works because run_on gives back the
    // finished result before the locals go out of scope.
    auto result = rt::testing::run_on(rig.executor(), [&]() { return rt::execute_step(services, shared, rt::StopSignal(), roads); });
    switch (type.body) {
      case core::BodyKind::Capability:
        // The scripted answer holds no files and no verdict: ports stay empty, a judge is refused.
        if (type.spec.judge) {
          EXPECT_EQ(result.outcome.text, type.name + " is a judge and reported no verdict") << type.uses;
        } else {
          EXPECT_TRUE(result.outcome.finished()) << type.uses << ": " << result.outcome.text.value_or("");
        }
        // The caller is shared by the whole loop, so its list grows by one for each capability
        // type. A refused judge counts as well: its verdict is checked after the call was made.
        ASSERT_EQ(caller->capabilities.size(), ++paid) << type.uses;
        EXPECT_EQ(caller->capabilities.back(), *type.spec.capability) << type.uses;
        break;
      case core::BodyKind::Engine:
        EXPECT_TRUE(result.outcome.skipped()) << type.uses;
        EXPECT_EQ(result.outcome.text, "no candidate exists");
        break;
      case core::BodyKind::Python:
        // The text is what Python's json.dumps writes, with a space after the colon. For
        // files.copy it is: body {"builtin": "zu/files.copy@1"}.
        EXPECT_EQ(result.outcome.text, "body {\"builtin\": \"" + type.uses + "\"}") << type.uses;
        EXPECT_EQ(result.code, rt::ErrorCode::node_failure) << type.uses;
        break;
      case core::BodyKind::None:
        EXPECT_EQ(result.outcome.text, type.uses + " has no implementation yet");
        EXPECT_FALSE(result.code);
        break;
      default:
        ADD_FAILURE() << type.uses << " has a project body";
    }
  }
  // These totals pin the catalogue at 37 types. Adding a type, or giving a body to one that had
  // none, must change them; the index operator yields 0 for a kind that was not met.
  EXPECT_EQ(counted[core::BodyKind::Capability], 13);
  EXPECT_EQ(counted[core::BodyKind::Engine], 1);
  EXPECT_EQ(counted[core::BodyKind::Python], 9);
  EXPECT_EQ(counted[core::BodyKind::None], 14);
  // The pool is closed while the rig's executor is still there to run the close.
  EXPECT_TRUE(rt::testing::run_on(rig.executor(), [pool]() { return pool->close(); }));
}

}  // namespace
}  // namespace zu::testing

// The pool, its leases and the run of a step on a host, against scripted hosts whose every run does
// what its params say, and against the project's own velto.zu.host. Step execution is a fake that
// records what it was asked.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>

#include "../async/test_support.hpp"
#include "raw_peer.hpp"
#include "scripted_host.hpp"
#include "runtime/host/step_on_host.hpp"

namespace zu::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::JsonValue;

// Runs steps through run_step_on_host on a NodeHostPool and checks what becomes of both the step
// and its host process. FakeServices supplies the run's params and turns each outcome into a
// FakeResult, while FakeSession records the requests and notifications the host sends meanwhile.
// The "do" param tells the scripted host how to behave, and every such process appends its pid to
// a file, so comparing the starts before and after a step shows whether the host was kept or
// replaced. The tests at the end cover the request route, the host limit and the time limit
// without a pool.
const auto* const kPoolSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// The parse result is dereferenced unchecked, so the text must be valid JSON.
JsonValue pool_json(std::string_view text) { return *core::parse_json(text); }

// Ended as this process, the host's parent, sees it: waitable (peeked, not reaped) or reaped already.
// A zombie in /proc is not enough: a leader that ends before its other threads shows as one while the
// kernel still holds its exit back, and the pool then rightly finds the host running.
bool exit_seen(pid_t pid) {
  // Must start zeroed: with WNOHANG, waitid also returns 0 when the child is still running, and
  // si_pid then stays 0, which does not match the pid below.
  siginfo_t info{};
  // ECHILD means the process is no longer a child to wait for, so it was reaped already. Any other
  // error counts as not ended.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// A host whose runs follow params.do; every start appends its pid to $ZU_STARTS.
constexpr std::string_view kPoolHost = R"(
import threading
with open(os.environ["ZU_STARTS"], "a") as starts:
    starts.write("%d\n" % os.getpid())
lock = threading.Lock()
cancelled = set()
answers = {}
next_id = [1000]

def out(obj):
    with lock:
        send(obj)

def engine_request(method, params):
    with lock:
        rid = next_id[0]; next_id[0] += 1
        event = threading.Event(); answers[rid] = [event, None]
        send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
    event.wait()
    return answers[rid][1]

def wait_cancel(rid, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if rid in cancelled:
            return True
        time.sleep(0.01)
    return False

def run(msg):
    p = msg["params"]
    do = p["params"].get("do", "ok")
    rid = msg["id"]
    if do == "ok":
        out({"jsonrpc": "2.0", "id": rid, "result": {"outputs": {}, "facts": {"pid": os.getpid()}}})
    elif do == "fail":
        out({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "no luck"}})
    elif do == "exit1":
        os._exit(1)
    elif do == "answer_then_exit":
        out({"jsonrpc": "2.0", "id": rid, "result": {"outputs": {}}})
        os._exit(0)
    elif do == "malformed":
        with lock:
            write_raw(b"garbage\r\n\r\n")
    elif do == "not_object":
        out({"jsonrpc": "2.0", "id": rid, "result": 5})
    elif do == "slow":
        out({"jsonrpc": "2.0", "method": "progress", "params": {"run_id": p["run_id"], "text": "waiting"}})
        if wait_cancel(rid, 30):
            out({"jsonrpc": "2.0", "id": rid, "error": {"code": -32002, "message": "cancelled"}})
    elif do == "stuck":
        time.sleep(300)
    elif do == "ask":
        seen = engine_request("fact", {"run_id": p["run_id"], "name": "n", "value": 1})
        out({"jsonrpc": "2.0", "method": "progress", "params": {"run_id": p["run_id"], "text": "half"}})
        out({"jsonrpc": "2.0", "method": "progress", "params": {"run_id": "other", "text": "lost"}})
        out({"jsonrpc": "2.0", "id": rid, "result": {"outputs": {}, "facts": {"seen": seen}}})

while True:
    msg = read_message()
    if msg is None:
        sys.exit(0)
    method = msg.get("method")
    if method is None:
        with lock:
            answers[msg["id"]][1] = msg.get("result", msg.get("error"))
            answers[msg["id"]][0].set()
    elif method == "initialize":
        out({"jsonrpc": "2.0", "id": msg["id"], "result": init_result()})
    elif method == "shutdown":
        out({"jsonrpc": "2.0", "id": msg["id"], "result": None})
    elif method == "exit":
        sys.exit(0)
    elif method == "$/cancel":
        cancelled.add(msg["params"]["id"])
    elif method == "run":
        threading.Thread(target=run, args=(msg,), daemon=True).start()
)";

// What the fake step execution makes of a step.
struct FakeResult {
  // Set by accept alone; both failure paths leave it false.
  bool accepted = false;
  StepFailureInfo failure;
  std::optional<RpcError> error;  // given to failure_from_error
};

// Its methods are called while a step runs on the runtime's workers and its fields are read from
// the test's thread, hence the mutex and the atomics.
class FakeSession final : public HostStepSession {
 public:
  // Echoes the method in its answer, so a script that sends "fact" receives {"served":"fact"} and
  // can hand it back as evidence of the round trip.
  asio::awaitable<HostRequestAnswer> handle_request(std::string method, std::optional<JsonValue>) override {
    {
      // The inner scope ends the lock before the answer is built and returned.
      std::lock_guard lock(m_);
      requests.push_back(method);
    }
    co_return JsonValue(core::JsonObject{{"served", JsonValue(method)}});
  }
  void handle_notification(std::string method, std::optional<JsonValue> params) override {
    std::lock_guard lock(m_);
    // Keeps the params as compact text for direct comparison, or the method's name when there are
    // none.
    notifications.push_back(params ? core::compact_json(*params) : method);
  }
  // Also raises the step's stop signal that was handed over in open_session.
  void cancel() override { cancelled = true; step_stop.raise(); }
  void close() override { closed = true; }
  // A fixed marker that lets a test see whether a failure carries the facts the session had
  // collected.
  core::JsonObject reported_facts() override { return core::JsonObject{{"reported", JsonValue(true)}}; }
  std::vector<Mark> reported_marks() override { return {}; }
  // When set, this turns a run that the host answered properly into a failed step.
  std::optional<std::string> recorded_failure() override { return recorded; }

  // Guards the two lists below. A test that reads them while messages may still arrive must hold
  // it.
  std::mutex m_;
  std::vector<std::string> requests, notifications;
  std::atomic<bool> cancelled{false}, closed{false};
  std::optional<std::string> recorded;
  StopSignal step_stop;
};

// A test sets the fields, runs a step and reads the results back from the same object. It may
// serve several steps; every opened session replaces the one before.
class FakeServices final : public HostStepServices<FakeResult> {
 public:
  std::expected<RunParams, std::string> hand_values_to_node() override {
    // This failure comes before a host is leased, so a step that fails here starts no process.
    if (hand_over_failure) return std::unexpected(*hand_over_failure);
    RunParams p;
    p.run_id = run_id;
    p.instance = RunInstance{"step#1", "step", "step", std::nullopt, {1}};
    p.type = "t";
    p.body = ModuleBody{body_path, body_attribute};
    p.params = params;
    p.work_dir = work_dir;
    p.timeout_s = timeout_s;
    return p;
  }
  std::shared_ptr<HostStepSession> open_session(const HostConnection&, StopSignal step_stop) override {
    session = std::make_shared<FakeSession>();
    session->step_stop = step_stop;
    session->recorded = recorded;
    // Raising the stop from in here places it exactly between the lease and the sending of the run
    // request.
    if (stop_on_open) stop_on_open->raise();
    // Comes last on purpose: another thread waits for a nonzero count before it touches session,
    // so the pointer and the session's fields must be in place by then.
    sessions_opened.fetch_add(1);
    return session;
  }
  std::expected<FakeResult, AcceptRefusal> accept(RunResult result, core::JsonObject, std::vector<Mark>) override {
    // Stored before the refusal is considered, so the facts can be read whether or not the result
    // is taken.
    accepted_facts = result.facts;
    if (refuse) return std::unexpected(*refuse);
    return FakeResult{true, {}, {}};
  }
  std::string result_shape_problem(const JsonValue& answer, const core::ReadError&) override {
    // For a script answering 5 this gives "the result is not an object"; an object that could not
    // be read is blamed on its outputs.
    return answer.is_object() ? "the result's outputs is not an object of ports" : "the result is not an object";
  }
  FakeResult failure(StepFailureInfo f) override { return FakeResult{false, std::move(f), {}}; }
  FakeResult failure_from_error(RpcError error, core::JsonObject facts, const StopSignal& run_stop) override {
    FakeResult r{false, StepFailureInfo{error.message, std::move(facts)}, error};
    // The slow script answers a cancel with -32002. Only when the whole run was stopped is that
    // reworded; otherwise the host's message stands.
    if (error.code == -32002 && run_stop.raised()) r.failure.message = "the run was stopped";
    return r;
  }

  std::string run_id = "run-1";
  std::string body_path = "nodes/n.py", body_attribute = "n";
  core::JsonObject params;
  std::string work_dir = "/tmp";
  std::optional<double> timeout_s;
  std::optional<std::string> hand_over_failure, recorded;
  std::optional<AcceptRefusal> refuse;
  std::optional<StopSignal> stop_on_open;
  std::shared_ptr<FakeSession> session;
  std::atomic<int> sessions_opened{0};
  std::optional<core::JsonObject> accepted_facts;
};

// The parameter is the runtime's number of worker threads.
class Pool : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    rt_ = testing::start_runtime(GetParam());
    ::setenv("ZU_STARTS", starts_.c_str(), 1);
    // Built after ZU_STARTS is set, since the scripted host fails at once without it. The limit of
    // 2 is what the lease test relies on to use up all permits.
    pool_ = make_pool(testing::scripted_python(tree_, "pool-host", kPoolHost), 2);
  }
  void TearDown() override {
    // The order matters: closing is a coroutine that needs the running runtime, so the pool is
    // closed and dropped before the runtime goes.
    if (pool_) close();
    pool_.reset();
    rt_.reset();
    ::unsetenv("ZU_STARTS");
  }

  std::shared_ptr<NodeHostPool> make_pool(const fs::path& python, std::size_t limit) {
    NodeHostSpec spec;
    spec.python = python;
    // This label, not the interpreter's real path, is what the start failure message shows.
    spec.python_label = "pool/python";
    spec.project_folder = tree_.mkdir("project");
    return NodeHostPool::create(spec, limit, 300ms);
  }
  // Blocks until the step is over, which is why capturing services by reference is sound. It
  // overwrites services.params each time, and without a given stop it uses a fresh signal that
  // nothing raises.
  FakeResult step(FakeServices& services, std::string_view what = "ok", std::optional<StopSignal> stop = std::nullopt) {
    services.params = core::JsonObject{{"do", JsonValue(std::string(what))}};
    StepOnHostContext context{stop.value_or(StopSignal()), services.timeout_s, pool_};
    return testing::run_on(rt_->executor(), [&services, context]() -> asio::awaitable<FakeResult> {
      co_return co_await run_step_on_host(services, context);
    });
  }
  bool close() {
    return testing::run_on(rt_->executor(), [p = pool_]() -> asio::awaitable<bool> { co_return co_await p->close(); });
  }
  // Pids come in the order the processes started, so back() is the newest host. A missing file
  // gives an empty list.
  std::vector<pid_t> starts() {
    std::ifstream in(starts_);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  std::unique_ptr<Runtime> rt_;
  core::testing::TempTree tree_;
  // Initialized from tree_, so it has to stay declared after it.
  fs::path starts_ = tree_ / "starts";
  std::shared_ptr<NodeHostPool> pool_;
};

// With one thread, a step that blocked its worker while waiting for the host would hang; with
// four, callbacks can really run at the same time.
INSTANTIATE_TEST_SUITE_P(Threads, Pool, ::testing::Values(std::size_t{1}, std::size_t{4}));

TEST_P(Pool, AnAnsweredStepIsAcceptedAndItsHostServesTheNext) {
  FakeServices services;
  FakeResult first = step(services);
  ASSERT_TRUE(first.accepted) << first.failure.message;
  EXPECT_TRUE(services.session->closed);
  EXPECT_TRUE(services.session->cancelled);  // closed and cancelled at the end, whatever the outcome
  FakeResult second = step(services);
  ASSERT_TRUE(second.accepted);
  EXPECT_EQ(starts().size(), 1u);
  // The fact holds the pid of the process that answered the second step, which is the only one
  // ever started.
  EXPECT_EQ(core::compact_json(JsonValue(*services.accepted_facts)), R"({"pid":)" + std::to_string(starts()[0]) + "}");
  EXPECT_EQ(pool_->idle_count(), 1u);
  EXPECT_TRUE(close());
  EXPECT_EQ(pool_->idle_count(), 0u);
}

TEST_P(Pool, EveryWayARunEnds) {
  // An empty message stands for an accepted step. rpc_code is the code that reached
  // failure_from_error, and is empty when the failure was worded by the engine. host_kept tells
  // whether the same process must serve the next step.
  struct Case {
    std::string what;
    std::string message;
    std::optional<ErrorCode> kind;
    bool node_error;
    std::optional<std::int64_t> rpc_code;
    bool host_kept;
  };
  const Case cases[] = {
      {"fail", "no luck", std::nullopt, false, -32000, true},
      {"not_object", "the node host answered run with something ZU cannot read: the result is not an object",
       ErrorCode::invalid_params, false, std::nullopt, true},
      {"exit1", "the node host exited with status 1", ErrorCode::node_error, true, std::nullopt, false},
      {"malformed",
       R"(the node host broke the protocol: the node host sent a malformed frame: a frame header line has no colon: "garbage")",
       std::nullopt, false, -32099, false},
      {"answer_then_exit", "", std::nullopt, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServices services;
    std::size_t before = starts().size();
    FakeResult r = step(services, c.what);
    if (c.message.empty()) {
      EXPECT_TRUE(r.accepted);
    } else {
      EXPECT_FALSE(r.accepted);
      EXPECT_EQ(r.failure.message, c.message);
      EXPECT_EQ(r.failure.error_kind, c.kind);
      EXPECT_EQ(r.failure.node_error, c.node_error);
      EXPECT_EQ(r.error ? std::optional<std::int64_t>(r.error->code) : std::nullopt, c.rpc_code);
      // Whatever ended the run, what the session had reported until then goes into the failure.
      EXPECT_EQ(core::compact_json(JsonValue(r.failure.facts)), R"({"reported":true})");
    }
    // The next step finds the same host, or starts one. A host that answered and then exited may be
    // returned before its exit is seen; only once it has ended must the next lease replace it.
    if (!c.host_kept) {
      ASSERT_TRUE(testing::eventually([&] { return exit_seen(starts().back()); }));
    }
    FakeResult next = step(services);
    EXPECT_TRUE(next.accepted);
    // The last term covers the first case alone, where no host runs yet: 0 + 0 + 1 = 1. When
    // "exit1" begins one host has been started and is lost, so the next step makes it 1 + 1 + 0 =
    // 2.
    EXPECT_EQ(starts().size(), before + (c.host_kept ? 0 : 1) + (before == 0 ? 1 : 0));
  }
}

TEST_P(Pool, ATimeLimitCancelsTheRunAndKeepsAHostThatAnswers) {
  FakeServices services;
  services.timeout_s = 0.2;
  // This script waits up to 30 seconds but answers as soon as it is cancelled, so its host is
  // still usable after the limit has passed.
  FakeResult slow = step(services, "slow");
  EXPECT_EQ(slow.failure.message, "ran past 0.2 seconds");
  EXPECT_FALSE(slow.error);  // the late error answer is dropped
  EXPECT_TRUE(services.session->cancelled);
  // Runs on the host that "slow" left behind. It sleeps for 300 seconds and never answers the
  // cancel, so that host cannot be returned to the pool.
  FakeResult stuck = step(services, "stuck");
  EXPECT_EQ(stuck.failure.message, "ran past 0.2 seconds");
  services.timeout_s.reset();
  EXPECT_TRUE(step(services).accepted);
  EXPECT_EQ(starts().size(), 2u);  // the stuck one was killed
}

TEST_P(Pool, AStopEndsTheRunAndAHostThatAnswersTheCancelIsKept) {
  FakeServices services;
  StopSignal stop;
  // Needs its own thread because step blocks this one until the run has ended.
  std::thread raiser([&] {
    // The host says so once it runs the request: the stop then comes while the run is under way.
    testing::eventually([&] {
      // The session pointer may be read only once the count shows that a session was opened.
      if (services.sessions_opened.load() == 0) return false;
      std::lock_guard lock(services.session->m_);
      return !services.session->notifications.empty();
    });
    stop.raise();
  });
  FakeResult slow = step(services, "slow", stop);
  raiser.join();
  EXPECT_EQ(slow.failure.message, "the run was stopped");
  EXPECT_EQ(slow.failure.error_kind, std::nullopt);
  // Raised at once: no lease, no start.
  FakeResult refused = step(services, "ok", stop);
  EXPECT_EQ(refused.failure.message, "the run was stopped");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(pool_->idle_count(), 1u);
  // Raised after the lease and before the request: nothing is sent, the host goes back.
  StopSignal later;
  services.stop_on_open = later;
  // Had the request been sent, "exit1" would have ended the host; the unchanged number of starts
  // below shows that it was not.
  FakeResult unsent = step(services, "exit1", later);
  EXPECT_EQ(unsent.failure.message, "the run was stopped");
  services.stop_on_open.reset();
  EXPECT_TRUE(step(services).accepted);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_P(Pool, TheNodesRequestsReachItsSessionByRunId) {
  FakeServices services;
  // The script sends one request and two notifications, the second of them under another run's id.
  FakeResult r = step(services, "ask");
  ASSERT_TRUE(r.accepted) << r.failure.message;
  EXPECT_EQ(services.session->requests, std::vector<std::string>{"fact"});
  EXPECT_EQ(core::compact_json(JsonValue(*services.accepted_facts)), R"({"seen":{"served":"fact"}})");
  // Waits for the notification to be recorded instead of assuming it was handled before the step
  // returned.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(services.session->m_);
    return !services.session->notifications.empty();
  }));
  // Only the notification with this run's id arrives; the one for "other" is dropped.
  EXPECT_EQ(services.session->notifications, std::vector<std::string>{R"({"run_id":"run-1","text":"half"})"});
}

TEST_P(Pool, FailuresOfTheStepsOwnParts) {
  FakeServices services;
  services.hand_over_failure = "the run's work dir is not at a UTF-8 path, which a node host cannot be handed";
  EXPECT_EQ(step(services).failure.message, services.hand_over_failure);
  EXPECT_TRUE(starts().empty());  // no lease was taken
  services.hand_over_failure.reset();
  // The host itself answers "ok" here. The session's recorded fault outweighs that answer and
  // makes the step fail as internal, with the text repeated as engine detail.
  services.recorded = "a store fault";
  FakeResult recorded = step(services);
  EXPECT_FALSE(recorded.accepted);
  EXPECT_EQ(recorded.failure.message, "a store fault");
  EXPECT_EQ(recorded.failure.error_kind, ErrorCode::internal);
  EXPECT_EQ(recorded.failure.engine_detail, "a store fault");
  services.recorded.reset();
  // The last member decides who is blamed: false puts the fault on the node's result and gives
  // invalid_params, true puts it on the engine and gives internal with a detail.
  services.refuse = AcceptRefusal{"the output image is missing", {}, false};
  EXPECT_EQ(step(services).failure.error_kind, ErrorCode::invalid_params);
  services.refuse = AcceptRefusal{"cannot store", {}, true};
  FakeResult engine = step(services);
  EXPECT_EQ(engine.failure.error_kind, ErrorCode::internal);
  EXPECT_EQ(engine.failure.engine_detail, "cannot store");
  services.refuse.reset();
  // JSON has no way to write infinity, so the request fails while it is being encoded and never
  // reaches the host.
  services.timeout_s = std::numeric_limits<double>::infinity();  // cannot be written
  FakeResult unwritten = step(services);
  EXPECT_EQ(unwritten.error->code, -32099);
  EXPECT_EQ(unwritten.failure.message.rfind("the run request cannot be written: ", 0), 0u) << unwritten.failure.message;
  // One process served every step above, so neither a refused result nor an unwritten request
  // costs the host.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_P(Pool, AFailedStartIsRememberedUnlessTheRunWasStopping) {
  // Replaces the fixture's pool, which has started no host yet. With ZU_HANG set the script never
  // reads initialize; without it the script reads the message and exits with status 1.
  pool_ = make_pool(testing::scripted_python(tree_, "dies", R"(
with open(os.environ["ZU_STARTS"], "a") as starts:
    starts.write("%d\n" % os.getpid())
if os.environ.get("ZU_HANG"):
    time.sleep(300)
read_message()
sys.exit(1)
)"),
                    2);
  const std::string message = "the Python node host (pool/python) exited with status 1 before it answered initialize; "
                              "set VELTO_ZU_PYTHON to a Python that has the velto package";
  ::setenv("ZU_HANG", "1", 1);
  FakeServices services;
  StopSignal stop;
  std::thread raiser([&] {
    // The script writes its pid before it hangs, so the stop falls while the host is starting.
    testing::eventually([&] { return !starts().empty(); });
    stop.raise();
  });
  EXPECT_EQ(step(services, "ok", stop).failure.message, "the run was stopped while its node host initialized");
  raiser.join();
  ::unsetenv("ZU_HANG");
  EXPECT_EQ(step(services).failure.message, message);  // started again: nothing was remembered
  // The same text without a new process: of the two starts counted below, one is the hung host and
  // one the host that died.
  EXPECT_EQ(step(services).failure.message, message);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_P(Pool, LeasesTakeTheHostReturnedLastAndWaitForAPermit) {
  // Turns the pool's result into an optional, so that a test can hold a lease and give it back
  // with reset().
  auto lease = [&](StopSignal stop) {
    return testing::run_on(rt_->executor(), [p = pool_, stop]() -> asio::awaitable<std::optional<NodeHostLease>> {
      auto l = co_await p->lease(stop);
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    });
  };
  StopSignal stop;
  auto a = lease(stop);
  auto b = lease(stop);
  ASSERT_TRUE(a && b);
  pid_t a_pid = a->host()->process.pid(), b_pid = b->host()->process.pid();
  a.reset();
  b.reset();
  // The temporary lease ends with this statement, so its host and permit are back before the next
  // lease is asked for.
  EXPECT_EQ(lease(stop)->host()->process.pid(), b_pid);  // A then B returned: B first
  // Both permits out: a third lease waits until one comes back, and finds the host returned with it.
  a.emplace(std::move(*lease(stop)));
  b.emplace(std::move(*lease(stop)));
  // B was returned last again by the line that checked it, so a now holds B's process and b holds
  // A's.
  EXPECT_EQ(a->host()->process.pid(), b_pid);
  EXPECT_EQ(b->host()->process.pid(), a_pid);
  // Spawned with a future because run_on would block this thread, which still has to give a permit
  // back.
  auto third = asio::co_spawn(rt_->executor(), [p = pool_, stop]() -> asio::awaitable<pid_t> {
    auto l = co_await p->lease(stop);
    co_return l ? l->host()->process.pid() : -1;
  }, asio::use_future);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  b.reset();
  ASSERT_EQ(third.wait_for(testing::kPatience), std::future_status::ready);
  // Variable b held A's process when it was reset, so that is the one the waiting lease receives.
  EXPECT_EQ(third.get(), a_pid);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_P(Pool, DiscardedAndDeadHostsAreStoppedAndReplaced) {
  StopSignal stop;
  auto lease = [&] {
    return testing::run_on(rt_->executor(), [p = pool_, stop]() -> asio::awaitable<std::optional<NodeHostLease>> {
      auto l = co_await p->lease(stop);
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    });
  };
  {
    auto l = lease();
    ASSERT_TRUE(l);
    l->discard = true;  // healthy, but not returned
    // Moving from an optional leaves it engaged, so the outer l still holds a moved-from lease.
    // Its destructor at the end of the scope must not return a host or a permit a second time.
    testing::run_on(rt_->executor(), [l = std::make_shared<std::optional<NodeHostLease>>(std::move(l))]() -> asio::awaitable<void> {
      l->reset();  // dropped on a worker: its forced stop runs there
      co_return;
    });
  }
  EXPECT_EQ(pool_->idle_count(), 0u);
  pid_t second;
  {
    auto l = lease();
    ASSERT_TRUE(l);
    // Not marked for discard, so the end of this scope puts the host back as idle, and the kill
    // below hits a host that the pool holds.
    second = l->host()->process.pid();
  }
  EXPECT_EQ(starts().size(), 2u);
  ::kill(second, SIGKILL);  // dies while idle, unreaped
  // In /proc the state letter follows the name's closing bracket, and Z marks a process that has
  // ended but is not reaped. This host ran no step, so its script started no run threads that
  // could outlive the main one.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(second) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find(") Z") != std::string::npos;
  }));
  auto l = lease();
  ASSERT_TRUE(l);
  EXPECT_NE(l->host()->process.pid(), second);
  // The firm evidence of a replacement: one process was discarded, one was killed, and the third
  // is in use.
  EXPECT_EQ(starts().size(), 3u);
}

TEST_P(Pool, ClosingStopsWhatThePoolHoldsAndLeasesGoOnAfterwards) {
  auto empty = make_pool(testing::scripted_python(tree_, "unused", kPoolHost), 1);
  // Closing a pool that never started a host succeeds at once, with nothing to stop.
  EXPECT_TRUE(testing::run_on(rt_->executor(), [empty]() -> asio::awaitable<bool> { co_return co_await empty->close(); }));
  FakeServices services;
  ASSERT_TRUE(step(services).accepted);
  pid_t pid = starts().at(0);
  EXPECT_TRUE(close());
  // Signal 0 still succeeds on a zombie, so this waits until the old host has been reaped and not
  // merely ended.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
  ASSERT_TRUE(step(services).accepted);  // after a close a lease starts a new host
  EXPECT_EQ(pool_->idle_count(), 1u);
  EXPECT_TRUE(close());
  EXPECT_TRUE(pool_->cleanup_verified());
}

TEST_P(Pool, TheProjectsOwnHostRunsANode) {
  fs::path project = tree_.mkdir("velto-project");
  tree_.write("velto-project/nodes/greet.py", R"(from velto import node, Result

@node(params={"who": {"type": "string", "default": "world"}})
def greet(ctx, who):
    ctx.fact("greeted", who)
    return Result({}, facts={"greeting": "hello " + who})
)");
  NodeHostSpec spec;
  spec.python = fs::path(testing::kVenvPython);
  spec.python_label = ".venv/bin/python";
  spec.project_folder = project;
  // Takes the place of the fixture's pool, so both close() here and TearDown act on this one.
  pool_ = NodeHostPool::create(spec, 1, 2s);
  FakeServices services;
  services.body_path = "nodes/greet.py";
  services.body_attribute = "greet";
  services.work_dir = tree_.mkdir("work").string();
  services.params = core::JsonObject{{"who", JsonValue("zu")}};
  // Calls run_step_on_host directly because the step helper would replace the params with its own
  // "do" entry.
  StepOnHostContext context{StopSignal(), std::nullopt, pool_};
  FakeResult r = testing::run_on(rt_->executor(), [&services, context]() -> asio::awaitable<FakeResult> {
    co_return co_await run_step_on_host(services, context);
  });
  ASSERT_TRUE(r.accepted) << r.failure.message;
  // Only the facts of the returned Result appear here. The one given through ctx.fact travels
  // separately, as the "fact" request the session recorded.
  EXPECT_EQ(core::compact_json(JsonValue(*services.accepted_facts)), R"({"greeting":"hello zu"})");
  EXPECT_EQ(services.session->requests, std::vector<std::string>{"fact"});
  EXPECT_TRUE(close());
}

TEST(HostRequestRoute, FindsTheRegisteredRunOrRefuses) {
  auto rt = testing::start_runtime(1);
  auto route = std::make_shared<HostRequestRoute>();
  auto served = std::make_shared<FakeSession>();
  auto answer = [&](std::string method, std::optional<JsonValue> params) {
    return testing::run_on(rt->executor(), [&]() -> asio::awaitable<HostRequestAnswer> {
      co_return co_await route->handle_request(method, params);
    });
  };
  // Flattens an answer to "served" or to the error's code and message, so each case is a single
  // comparison.
  auto refused = [](const HostRequestAnswer& a) { return a ? std::string("served") : std::to_string(a.error().code) + " " + a.error().message; };
  EXPECT_EQ(refused(answer("fact", pool_json(R"({"run_id":"r1"})"))), "-32602 no run r1 is pending on this host");
  {
    // The registration is an object whose life bounds the run's: while it exists, requests
    // carrying "r1" go to the session, and other ids are refused by name.
    RouteRegistration r1 = attach_run(route, "r1", served);
    EXPECT_EQ(refused(answer("fact", pool_json(R"({"run_id":"r1"})"))), "served");
    EXPECT_EQ(refused(answer("fact", pool_json(R"({"run_id":"r2"})"))), "-32602 no run r2 is pending on this host");
    // An id that is not a string counts as no id at all, the same as missing params.
    EXPECT_EQ(refused(answer("fact", pool_json(R"({"run_id":7})"))), "-32602 fact names no run: its params have no run_id");
    EXPECT_EQ(refused(answer("fact", std::nullopt)), "-32602 fact names no run: its params have no run_id");
    // Called directly on this thread, so the list can be read right afterwards without the lock.
    route->handle_notification("progress", pool_json(R"({"run_id":"r2","text":"x"})"));  // dropped
    route->handle_notification("progress", pool_json(R"({"run_id":"r1","text":"y"})"));
    EXPECT_EQ(served->notifications, std::vector<std::string>{R"({"run_id":"r1","text":"y"})"});
    // A later registration replaces this one; releasing the older one leaves the newer in place.
    RouteRegistration r2 = attach_run(route, "r2", served);
    r1.release();
    EXPECT_EQ(refused(answer("fact", pool_json(R"({"run_id":"r2"})"))), "served");
  }
  // The end of the scope released the second registration, so its run is unknown to the route
  // again.
  EXPECT_EQ(refused(answer("fact", pool_json(R"({"run_id":"r2"})"))), "-32602 no run r2 is pending on this host");
}

TEST(HostLimit, ReadsTheCgroupQuotaRoundedUp) {
  core::testing::TempTree tree;
  tree.write("cg/cpu.max", "max 100000\n");
  tree.write("cg/a/cpu.max", "250000 100000\n");
  tree.write("cg/a/b/cpu.max", "max 100000\n");
  // The group itself is set to max, but its parent a allows 250000 per 100000, which is 2.5
  // processors and is rounded up to 3. Limits of the groups above therefore count too.
  EXPECT_EQ(cgroup_cpu_limit(tree / "cg", "0::/a/b\n"), 3u);
  EXPECT_EQ(cgroup_cpu_limit(tree / "cg", "0::/\n"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit(tree / "cg", "1:cpu:/a\n"), std::nullopt);  // cgroup v1 only
  tree.write("cg/a/b/cpu.max", "50000 100000\n");
  // Now 50000 / 100000 = 0.5 is rounded up to 1, and the smaller of the two limits on the path
  // wins over the parent's 3. A line without a newline at its end is read as well.
  EXPECT_EQ(cgroup_cpu_limit(tree / "cg", "0::/a/b"), 1u);
  std::size_t limit = default_host_limit();
  // The real value depends on the machine, so only its bounds can be checked.
  EXPECT_GE(limit, 1u);
  EXPECT_LE(limit, 8u);
}

TEST(StepTimeLimit, FromSecondsAndBack) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(duration_from_secs_f64(std::nullopt), std::nullopt);
  EXPECT_EQ(duration_from_secs_f64(-1.0), std::nullopt);
  EXPECT_EQ(duration_from_secs_f64(std::nan("")), std::nullopt);
  // This is 2 to the power of 64, one more than an unsigned 64-bit count of seconds can hold, so
  // it is refused like a negative value or NaN.
  EXPECT_EQ(duration_from_secs_f64(18446744073709551616.0), std::nullopt);
  EXPECT_EQ(duration_from_secs_f64(0.2), nanoseconds(200'000'000));
  // 0.4 nanoseconds is rounded to zero, which is still a limit and not the absence of one.
  EXPECT_EQ(duration_from_secs_f64(4e-10), nanoseconds(0));
  // A valid number of seconds, but 1e21 nanoseconds do not fit into 64 bits, so it is held at the
  // largest duration instead of being refused.
  EXPECT_EQ(duration_from_secs_f64(1e12), nanoseconds::max());
  // A whole number of seconds is printed without a decimal part.
  EXPECT_EQ(ran_past_message(30.0), "ran past 30 seconds");
  EXPECT_EQ(ran_past_message(0.2), "ran past 0.2 seconds");
}

}  // namespace
}  // namespace zu::runtime

// The run driver over 1,000 and 10,000 steps, through `drive_run` on a real store, run folder and
// event log, with the workflow expanded by hand (so its cost is timed apart): (a) `zu/select@1` steps;
// (b) `zu/structured.generate@1` steps, each answered by a stand-in peer on a Unix socket and followed
// by a select of its document; (c) the same with the generate steps under a concurrency limit of 4.
// Each case runs in a child process of its own, so its peak resident memory is its own. Reported: wall
// time per step, the driver's time per step outside expansion, the passes, the expansions' time and the
// peak RSS; beside them the yardsticks: the run's own event lines written alone, and for (b) and (c)
// one bare `stand_in.answer` round trip to the same peer per paid call.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/verbs/run/run_stand_in.hpp"
#include "core/builtins/catalog.hpp"
#include "core/json/json.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/protocol/session.hpp"
#include "runtime/paths/work_paths.hpp"
#include "runtime/runner/drive/run_driver.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace {

namespace rt = zu::runtime;
namespace core = zu::core;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the stand-in peer: Content-Length frames on its end of a socketpair ----

std::string read_frame(int fd) {
  // The header is taken one byte at a time so that reading stops exactly after the blank line. A
  // larger read could swallow the start of the body, which the loop below expects to find still in
  // the socket.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // End of stream and read errors both come back as an empty string, which the peer's loop takes
    // as the signal to stop.
    if (::read(fd, &c, 1) != 1) return {};
    head.push_back(c);
  }
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return {};
  // 16 is the length of "Content-Length: ", and `stoul` stops at the carriage return, so
  // "Content-Length: 42" followed by the blank line gives a body of 42 bytes.
  std::string body(std::stoul(head.substr(at + 16)), '\0');
  // A stream socket may hand over fewer bytes than asked, so the loop goes on from `got` until the
  // body is full.
  for (std::size_t got = 0; got < body.size();) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return body;
}

void write_frame(int fd, const std::string& body) {
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Writes may be partial too, so each round sends what remains. A closed other end shows up as a
  // failed write, not a fatal signal, because `drive_case` ignores SIGPIPE first.
  for (std::size_t put = 0; put < frame.size();) {
    const ssize_t n = ::write(fd, frame.data() + put, frame.size() - put);
    if (n <= 0) return;
    put += static_cast<std::size_t>(n);
  }
}

// Answers initialize, each stand_in.answer with a small document, any other request with null.
std::thread start_peer(int fd) {
  // The thread takes over `fd` and closes it when its loop ends: on an empty frame, on a message
  // that is not a JSON object, or after an exit request. The caller has to join it.
  return std::thread([fd] {
    // Counts the answers given, so that each document differs: the first holds 0, the next 1.
    std::uint64_t answered = 0;
    for (std::string body; !(body = read_frame(fd)).empty();) {
      auto message = core::parse_json(body);
      if (!message || !message->is_object()) break;
      const core::JsonValue* id = message->find("id");
      const core::JsonValue* method = message->find("method");
      // A message without an id is a notification and gets no reply; the peer just reads the next
      // frame.
      if (!id || !method || !method->is_text()) continue;
      // The id is echoed as the JSON it arrived as, so a number stays a number and a string a
      // string. The object is left open here, and each branch below supplies the result and the
      // closing braces.
      const std::string head = R"({"jsonrpc":"2.0","id":)" + core::compact_json(*id) + R"(,"result":)";
      if (method->as_text() == "initialize") {
        write_frame(fd, head + R"({"protocol":")" + std::string(rt::kNodeProtocol) +
                            R"(","host":{"language":"c++","version":"1","sdk_version":"bench"}}})");
      } else if (method->as_text() == "stand_in.answer") {
        write_frame(fd, head + R"({"files":{},"data":{"json":{"answer":)" + std::to_string(answered++) + "}}}}");
      } else {
        write_frame(fd, head + "null}");
        // The exit request is answered before the loop ends, so its sender is not left waiting for
        // a reply.
        if (method->as_text() == "exit") break;
      }
    }
    ::close(fd);
  });
}

// The paid call of a generate step: one stand_in.answer to the peer, its data the step's document.
class PeerCaller final : public rt::CapabilityCaller {
 public:
  explicit PeerCaller(std::shared_ptr<rt::StandInAnswerer> answerer) : answerer_(std::move(answerer)) {}
  asio::awaitable<rt::CallOutcome> call(core::JsonValue request, std::shared_ptr<const rt::CallServices>,
                                        std::shared_ptr<const rt::StepCallContext> context,
                                        std::shared_ptr<rt::StepCallTally>, std::shared_ptr<rt::RunFileTable>,
                                        std::string capability) override {
    rt::StandInAnswerParams params = answer_params(capability, context->id, std::move(request));
    // Copied out now because `params` is moved into the answerer below, while the result still
    // needs the key.
    std::string key = params.key;
    rt::StopSignal stop = context->stop.value_or(rt::StopSignal());
    auto asked = answerer_->answer(std::move(params), std::move(stop));
    rt::StandInOutcome got = co_await std::move(asked);
    // Only an answered outcome becomes a result; every other alternative falls through to the
    // internal failure below.
    if (auto* answered = std::get_if<rt::StandInAnswered>(&got)) {
      rt::CapabilityCallResult result;
      result.key = std::move(key);
      result.data = std::move(answered->data);
      co_return result;
    }
    co_return std::unexpected(rt::CallFailure::internal("the peer did not answer"));
  }

  // Static so that the round-trip yardstick in `drive_case` can shape its requests exactly as the
  // driver's paid calls are shaped.
  static rt::StandInAnswerParams answer_params(const std::string& capability, const std::string& id,
                                               core::JsonValue request) {
    rt::StandInAnswerParams params;
    params.capability = capability;
    params.route = {"bench@peer", std::string(64, 'f')};
    // The instance id goes into the hash, so two steps with equal requests still get different
    // keys. It has to be computed before the next line moves the request away.
    params.key = core::sha256_hex(id + core::canonical_json(request));
    params.request = std::move(request);
    params.take = {1};
    // The part before '#' is the step name: "g7#1" gives "g7". An id without '#' is used whole,
    // since `find` then returns npos.
    params.instance = {id, id.substr(0, id.find('#')), id.substr(0, id.find('#'))};
    return params;
  }

 private:
  std::shared_ptr<rt::StandInAnswerer> answerer_;
};

// An interrupt source that stays silent: it sleeps on a 24-hour timer, far longer than a case is
// meant to run, and reports false when the timer ends or is cancelled.
class NoInterrupt final : public rt::InterruptSource {
 public:
  asio::awaitable<bool> wait_for_interrupt() override {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    // `as_tuple` delivers a cancelled wait as an error value instead of an exception, so stopping
    // the wait ends this coroutine normally.
    auto [failure] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)failure;
    co_return false;
  }
};

class NullBuffer final : public std::streambuf {
 protected:
  // Returning the character reports success, so the stream on top never enters a failed state
  // while its output is dropped.
  int overflow(int c) override { return c; }
};

// ---- the hand-made workflow ----

std::shared_ptr<const core::NodeType> builtin_type(const std::string& name) {
  const core::BuiltinType* builtin = core::find_builtin_type(name, 1);
  // The cases cannot be built without their node types, so an unknown name ends the process at
  // once instead of yielding a null type.
  if (builtin == nullptr) std::abort();
  auto t = std::make_shared<core::NodeType>();
  t->uses = "zu/" + name + "@1";
  t->identity = t->uses + ".1";
  t->origin = core::BuiltinOrigin{name, 1};
  t->body = builtin->body;
  t->spec = std::make_shared<core::NodeSpec>(builtin->spec);
  return t;
}

// Step "s3" becomes instance "s3#1" at take 1. Inputs, identity and read set are left for `expand`
// to fill in.
core::Instance new_instance(const std::string& step, const std::shared_ptr<const core::NodeType>& type) {
  core::Instance i;
  i.id = step + "#1";
  i.path = step;
  i.step = step;
  i.take = {1};
  i.uses = type->uses;
  i.node_type = type;
  return i;
}

enum class Shape { selects, generate_then_select };

// Built as an aggregate from `{shape, steps}`, so those two members must stay first and in this
// order. The time and count add up over calls to `expand`; `drive_case` resets them before the run
// it measures.
struct Workflow {
  Shape shape;
  std::int64_t steps;
  std::shared_ptr<const core::NodeType> select = builtin_type("select");
  std::shared_ptr<const core::NodeType> generate = builtin_type("structured.generate");
  double expand_seconds = 0;
  std::uint64_t expansions = 0;

  // O(instances): each select picks its own value, or its generate step's document once known.
  core::ExpandedGraph expand(const core::KnownResults& results) {
    const auto start = Clock::now();
    core::ExpandedGraph graph;
    graph.instances.reserve(static_cast<std::size_t>(steps));
    // In the paired shape `steps` counts both halves: 1,000 steps make 500 generates and 500
    // selects. An odd count would lose one step to the division.
    const std::int64_t selects = shape == Shape::selects ? steps : steps / 2;
    for (std::int64_t n = 0; n < selects; ++n) {
      const std::string suffix = std::to_string(n);
      core::Instance s = new_instance("s" + suffix, select);
      core::Value candidate("chosen " + suffix);
      if (shape == Shape::generate_then_select) {
        core::Instance g = new_instance("g" + suffix, generate);
        g.with.insert_or_assign("prompt", core::Value("answer number " + suffix));
        g.identity = "id-" + g.id;
        // The id is kept in a copy because `g` is moved into the graph on the next line, and the
        // lookup, the pending value and the read set all need it afterwards.
        const std::string upstream = g.id;
        graph.instances.insert_or_assign(g.id, std::move(g));
        // Results are looked up by instance id. A generate step that is known but has no "json"
        // output is treated like one that has not finished.
        auto known = results.find(upstream);
        if (known != results.end() && known->second.outputs.contains("json")) {
          candidate = known->second.outputs.at("json");
        } else {
          // Until the document exists, the select's input is a placeholder that names the generate
          // step it waits for. A later expansion, given that step's result, replaces it with the
          // real value.
          core::ValueIdentity pending;
          pending.digest = std::string(64, 'a');
          pending.pending.insert(upstream);
          candidate = core::Value::pending(std::move(pending));
        }
        // Recorded in both cases, so the select's dependency on its generate step remains in the
        // graph after the document is known.
        s.read_set.insert(upstream);
      }
      // A select gets its identity only once its input is settled, for instance "id-s3#1"; while
      // the value is pending the identity stays empty.
      if (!candidate.is_pending()) s.identity = "id-" + s.id;
      s.with.insert_or_assign("first_of", core::Value(core::ValueList{std::move(candidate)}));
      graph.instances.insert_or_assign(s.id, std::move(s));
    }
    expand_seconds += seconds_since(start);
    ++expansions;
    return graph;
  }
};

std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> prepare(const core::Instance& instance) {
  // An instance whose inputs still wait on something is refused with the reason as the error, so a
  // context is made only from inputs that are ready.
  if (auto waiting = rt::instance_not_ready(instance.id, instance.with)) return std::unexpected(*waiting);
  auto c = std::make_shared<rt::InstanceContext>();
  c->id = instance.id;
  c->path = instance.path;
  c->step = instance.step;
  c->take = instance.take;
  c->uses = instance.uses;
  c->type_identity = instance.node_type->identity;
  c->with = instance.with;
  c->node_type = instance.node_type->spec;
  // The remaining fields are copies or shared pointers, so the context does not depend on the
  // graph it came from, which the next expansion replaces.
  c->body = *rt::choose_step_body(*instance.node_type, instance.uses);
  return c;
}

// The hand-made steps, their paid calls answered by the peer when there is one, messages shortened
// relative to the case's folder.
class BenchSteps final : public rt::RunSteps {
 public:
  BenchSteps(fs::path root, std::shared_ptr<rt::StandInAnswerer> answerer) {
    // Without a peer, as in the selects case, the capability road keeps its default, since no step
    // there makes a paid call.
    if (answerer) roads_.capability = std::make_shared<PeerCaller>(std::move(answerer));
    roads_.shorten = [root = std::move(root)](std::string message) { return rt::resolve_work_paths(root, {}, message); };
  }
  std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> prepare(const core::Instance& instance) override {
    // The leading `::` picks the free function; an unqualified call would find this method again
    // and recurse without end.
    return ::prepare(instance);
  }
  rt::StepRoads roads() const override { return roads_; }

 private:
  rt::StepRoads roads_;
};

// Quiet lines, signals that never come and no local control.
class BenchEnvironment final : public rt::RunEnvironment {
 public:
  std::ostream& out() override { return quiet_; }
  std::ostream& err() override { return quiet_; }
  std::shared_ptr<rt::InterruptSource> interrupts(const asio::any_io_executor&) override {
    return std::make_shared<NoInterrupt>();
  }
  std::unique_ptr<rt::RunControlOwner> start_control(const fs::path&, std::string_view, std::string_view,
                                                     std::shared_ptr<rt::RunAdmission>) override {
    return nullptr;
  }

 private:
  // Declared before `quiet_`, which is given its address: members are built in this order and
  // destroyed in reverse, so the buffer outlives the stream.
  NullBuffer null_;
  std::ostream quiet_{&null_};
};

// ---- one case, in a child process ----

struct Figures {
  // The child sends this struct through a pipe as raw bytes, so its members must stay plain
  // values; a string or pointer would mean nothing in the parent.
  double wall = 0;          // drive_run, whole
  double expand = 0;        // the expansions inside it
  double passes = 0;        // the driver's passes: one per expansion, and the first
  double lines_alone = 0;   // the run's event lines appended one write each, and one fdatasync
  double round_trips = 0;   // one bare stand_in.answer per paid call
  double calls = 0;
  double ok = 0;
};

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "zu-driver-bench-XXXXXX").string();
  // `mkdtemp` replaces the trailing X characters in place, so `pattern` must be a writable string,
  // and it holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

double write_lines_alone(const fs::path& events, const fs::path& copy) {
  std::vector<std::string> lines;
  std::ifstream in(events);
  // All lines are loaded before the clock starts, so the yardstick covers opening, appending,
  // syncing and closing the copy but not reading the original. `getline` drops the newline, so it
  // is put back.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  const auto start = Clock::now();
  int fd = ::open(copy.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (const std::string& line : lines)
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::fdatasync(fd);
  ::close(fd);
  return seconds_since(start);
}

Figures drive_case(Shape shape, std::int64_t steps, std::uint32_t limit) {
  ::signal(SIGPIPE, SIG_IGN);
  Figures figures;
  const fs::path dir = scratch();
  auto runtime = std::move(*rt::Runtime::start("bench", 4));
  rt::CacheLockTable locks({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {});
  rt::WorkLockTable work;
  auto engine = std::make_shared<rt::CallEngine>();
  engine->store = std::make_shared<rt::Store>(dir / "cache", locks, work);

  std::shared_ptr<rt::StandInAnswerer> answerer;
  std::thread peer;
  if (shape == Shape::generate_then_select) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    peer = start_peer(pair[1]);
    auto started = asio::co_spawn(runtime->executor(),
                                  zu::cli::start_socket_stand_in(core::UniqueFd(pair[0]), dir, {}), asio::use_future)
                       .get();
    if (!started) std::abort();
    answerer = std::move(*started);
  }

  rt::RunDriverServices services;
  services.runtime = runtime->executor();
  services.calls = engine;
  services.steps = std::make_shared<BenchSteps>(dir, answerer);
  services.environment = std::make_shared<BenchEnvironment>();
  rt::RunRequest request;
  request.folder = dir / "runs" / "r1";
  request.display = "runs/r1";
  request.store_root = dir / "cache";
  request.stand_in = answerer != nullptr;

  // The `expand` callback captures this object by reference, so it must live until `drive_run`
  // returns, and its totals can be read here afterwards.
  Workflow shaped{shape, steps};
  rt::RunWorkflow workflow;
  workflow.id = "bench";
  workflow.expand = [&](const core::KnownResults& results) -> core::Result<core::ExpandedGraph> {
    return shaped.expand(results);
  };
  workflow.write_plan = [](const std::string& digest, const rt::PlanSink& sink) {
    core::JsonObject plan;
    plan.insert_or_assign("kind", "zu-graph-v1");
    plan.insert_or_assign("plan", digest);
    std::string text = core::pretty_json(core::JsonValue(std::move(plan)));
    sink(text);
  };
  // A limit of 0 means none: the callback is left unset. Otherwise all generate steps share one
  // group named "generate" with that limit, and selects belong to no group.
  if (limit != 0) {
    workflow.concurrency = [limit](const core::Instance& i) -> std::optional<std::pair<std::string, std::uint32_t>> {
      if (i.uses == "zu/structured.generate@1") return std::pair<std::string, std::uint32_t>{"generate", limit};
      return std::nullopt;
    };
  }
  // This first graph is expanded with no results known and feeds the precondition check. Its cost
  // is then wiped, so the totals hold only what happens inside `drive_run`.
  const core::ExpandedGraph plan = shaped.expand({});
  shaped.expand_seconds = 0;
  shaped.expansions = 0;

  auto checked = rt::check_run_preconditions(plan, false, {}, {}, *services.environment);
  if (!checked) std::abort();
  const auto start = Clock::now();
  rt::RunStartResult ran = rt::drive_run(services, *checked, std::string(64, 'd'), workflow, request);
  figures.wall = seconds_since(start);
  figures.expand = shaped.expand_seconds;
  // The driver's first pass works on the graph expanded above, which the reset counter no longer
  // includes; 5 counted expansions therefore mean 6 passes.
  figures.passes = static_cast<double>(shaped.expansions + 1);
  // If the start result holds another alternative, `ok` stays 0 and `run_case` reports the case as
  // failed.
  if (auto* outcome = std::get_if<rt::RunOutcome>(&ran)) figures.ok = outcome->ok ? 1 : 0;
  // Reads the event log the run has just written, so it has to come before the scratch folder is
  // removed.
  figures.lines_alone = write_lines_alone(request.folder / "events.jsonl", dir / "lines-alone.jsonl");

  if (answerer) {
    // The yardstick of the paid calls: the same number of bare round trips to the same peer.
    const std::int64_t calls = steps / 2;
    // The coroutine reaches its captures through the lambda object, so `trips` must be a named
    // local that is still alive while `get()` blocks below.
    auto trips = [answerer, calls]() -> asio::awaitable<void> {
      for (std::int64_t n = 0; n < calls; ++n) {
        // The "t" prefix sets these ids apart from the run's "g" ids, so the keys differ as well.
        // Each call is awaited before the next, so the yardstick has no overlap between calls.
        rt::StandInAnswerParams params = PeerCaller::answer_params(
            "structured.generate", "t" + std::to_string(n) + "#1", core::JsonValue(core::JsonObject{}));
        auto asked = answerer->answer(std::move(params), rt::StopSignal());
        rt::StandInOutcome got = co_await std::move(asked);
        if (!std::holds_alternative<rt::StandInAnswered>(got)) std::abort();
      }
    };
    const auto trips_start = Clock::now();
    asio::co_spawn(runtime->executor(), trips(), asio::use_future).get();
    figures.round_trips = seconds_since(trips_start);
    figures.calls = static_cast<double>(calls);
    // Closing comes first because resetting is not enough: the services still share the answerer
    // through `PeerCaller`. The join returns only after the peer has seen an exit request or the
    // end of its stream.
    asio::co_spawn(runtime->executor(), answerer->close(), asio::use_future).get();
    answerer.reset();
    peer.join();
  }
  runtime->shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return figures;
}

// Runs the case in a child and reads its figures and peak RSS back.
bool in_child(Shape shape, std::int64_t steps, std::uint32_t limit, Figures& figures, long& peak_kb) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  // The runtime and peer threads start only in the child, after the fork. A fork carries over just
  // the calling thread, so threads started before it would be missing there.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child leaves through `_exit`, which skips exit handlers and does not flush output
    // buffers inherited from the parent, so nothing is printed twice.
    Figures f = drive_case(shape, steps, limit);
    (void)!::write(pipe_fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The struct is seven doubles, 56 bytes, small enough for the pipe to deliver in one piece. If
  // the child dies before writing, closing the parent's write end above lets this read return 0
  // instead of blocking.
  const bool read_all = ::read(pipe_fds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return false;
  // `wait4` reports the usage of this one child, and Linux gives the peak in KiB, which `run_case`
  // divides by 1,024 for megabytes.
  peak_kb = usage.ru_maxrss;
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_case(benchmark::State& state, Shape shape, std::uint32_t limit) {
  const std::int64_t steps = state.range(0);
  Figures sum;
  long peak_kb = 0;
  for (auto _ : state) {
    Figures f;
    long kb = 0;
    if (!in_child(shape, steps, limit, f, kb)) {
      state.SkipWithError("the case's child process failed");
      return;
    }
    if (f.ok != 1) {
      state.SkipWithError("the run did not end ok");
      return;
    }
    // Only the time inside `drive_run` is reported; the fork, the setup and the yardsticks are
    // left out of the benchmark's time.
    state.SetIterationTime(f.wall);
    sum.wall += f.wall;
    sum.expand += f.expand;
    sum.passes += f.passes;
    sum.lines_alone += f.lines_alone;
    sum.round_trips += f.round_trips;
    sum.calls += f.calls;
    // Times are summed and averaged later, but a peak is not additive, so the largest one is kept.
    peak_kb = std::max(peak_kb, kb);
  }
  const double runs = static_cast<double>(state.iterations());
  const double all = runs * static_cast<double>(steps);
  // Seconds become microseconds per step: a wall time of 0.05 s over 1,000 steps gives 50.
  state.counters["per_step_us"] = sum.wall * 1e6 / all;
  state.counters["driver_per_step_us"] = (sum.wall - sum.expand) * 1e6 / all;
  state.counters["passes"] = sum.passes / runs;
  state.counters["expand_ms"] = sum.expand * 1e3 / runs;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
  // How many times longer the whole run took than writing its event lines alone; 1 would mean the
  // driver added nothing to that cost.
  state.counters["x_lines_alone"] = sum.wall / sum.lines_alone;
  // The selects case makes no paid calls, so both sums are zero there and the divisions are
  // skipped.
  if (sum.calls > 0) {
    state.counters["round_trip_us"] = sum.round_trips * 1e6 / sum.calls;
    state.counters["x_round_trips"] = sum.wall / sum.round_trips;
  }
}

void BM_Selects(benchmark::State& state) { run_case(state, Shape::selects, 0); }
void BM_GenerateThenSelect(benchmark::State& state) { run_case(state, Shape::generate_then_select, 0); }
void BM_GenerateThenSelectLimit4(benchmark::State& state) { run_case(state, Shape::generate_then_select, 4); }

}  // namespace

// One iteration means one child process per size. `UseManualTime` makes the library take the time
// given to `SetIterationTime` instead of its own clock.
BENCHMARK(BM_Selects)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateThenSelect)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateThenSelectLimit4)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

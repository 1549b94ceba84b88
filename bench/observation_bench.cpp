// Observation over logs of 1,000 to 100,000 events: a whole snapshot, and one batch of 256 at the end of
// the log (which re-hashes the acknowledged prefix), against the yardstick of reading the log and
// hashing it once. Also the control client's inspect of a live owner, against a bare Unix-socket round
// trip.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "core/util/read_to_end.hpp"
#include "runtime/admission/admission_event_log.hpp"
#include "runtime/control/control_client.hpp"
#include "runtime/control/control_owner.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/invocation_id.hpp"
#include "runtime/observation/observation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu;

// The one plan id used throughout: in the plan document, in every generated event, and for the
// live log and its owner.
const std::string kPlan(64, 'a');

std::string plan_text() {
  return R"({"kind":"zu-graph-v1","plan":")" + kPlan +
         R"(","workflow":{"id":"w","title":"W"},"instances":[],"pending":[],"estimate":{"low_usd":0,"high_usd":0,"ceiling_usd":null}})";
}

// A run folder with `count` node events of about 200 bytes each, made once per size.
fs::path run_with(std::size_t count) {
  // The folder is kept between runs of the program and reused whenever its log exists, so after a
  // change to the event or plan text the old folders must be deleted to take effect.
  fs::path folder = fs::temp_directory_path() / ("zu-observation-bench-" + std::to_string(count));
  if (fs::exists(folder / "events.jsonl")) return folder;
  fs::create_directories(folder);
  std::ofstream(folder / "plan.json") << plan_text();
  std::ofstream out(folder / "events.jsonl", std::ios::binary);
  // The index serves as both time offset and node id, so offsets rise and no two events name the
  // same node.
  for (std::size_t i = 0; i < count; ++i)
    out << R"({"kind":"zu-run-events-v1","event":"node_finished","invocation_id":"0123456789abcdef","offset_ms":)" << i
        << R"(,"plan":")" << kPlan << R"(","node_id":"step#)" << i << R"(","outputs":{"text":"a short value"}})" << '\n';
  return folder;
}

void BM_Snapshot(benchmark::State& state) {
  fs::path folder = run_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = runtime::snapshot_run(folder);
    if (!snapshot) state.SkipWithError(snapshot.error().message.c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(folder / "events.jsonl")));
}
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LastBatch(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  fs::path folder = run_with(count);
  // The cursor 256 events before the end.
  std::optional<std::string> cursor;
  // Walks to the cursor in batches of at most 1024, the last one cut so that it stops 256 events
  // short. For 10000 events the goal is 9744: nine full batches make 9216, then one of 528. For
  // 1000 a single batch of 744 is enough.
  for (std::uint64_t seen = 0; seen + 256 < count;) {
    auto batch = runtime::observe_run(folder, cursor, std::min<std::uint64_t>(1024, count - 256 - seen));
    seen += batch->events.size();
    cursor = batch->cursor;
  }
  for (auto _ : state) {
    // The cursor is not moved on, so every pass reads the same last 256 events.
    auto batch = runtime::observe_run(folder, cursor, 256);
    if (!batch || batch->events.size() != 256) state.SkipWithError("the batch is short");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(folder / "events.jsonl")));
}
BENCHMARK(BM_LastBatch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The yardstick: the log read whole and hashed once.
void BM_ReadAndHash(benchmark::State& state) {
  fs::path folder = run_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Opening and closing are timed too, and the file is read afresh on each pass.
    int fd = ::open((folder / "events.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    auto bytes = core::read_to_end(fd);
    ::close(fd);
    benchmark::DoNotOptimize(core::sha256_hex(*bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(folder / "events.jsonl")));
}
BENCHMARK(BM_ReadAndHash)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ControlInspect(benchmark::State& state) {
  fs::path root = fs::temp_directory_path() / "zu-observation-bench-control";
  // Clears what an earlier run left behind, so the log starts empty.
  fs::remove_all(root);
  fs::create_directories(root / "base");
  fs::create_directories(root / "run");
  std::ofstream(root / "run" / "plan.json") << plan_text();
  // The setup runs in dependency order: the plan is on disk first, the log is opened and records
  // the start, the admission writes through that log, and the owner takes the log's invocation id
  // together with the admission.
  auto log = runtime::open_event_log(root / "run" / "events.jsonl", runtime::new_invocation_id(), kPlan);
  (void)(*log)->append(runtime::RunEventKind::run_started, {});
  auto admission = runtime::RunAdmission::create(runtime::StopSignal(), runtime::admission_event_log(*log));
  auto owner = runtime::start_control_owner(root / "run", kPlan, (*log)->invocation_id(), admission, root / "base");
  for (auto _ : state) {
    // Run folder and base must be the same two paths the owner was started with. Each pass is a
    // complete inspect from the client's side.
    auto result = runtime::control_inspect(root / "run", root / "base");
    if (result.availability != "available") state.SkipWithError("the owner did not answer");
  }
  // The owner is stopped before its folders are removed.
  owner.value()->stop();
  fs::remove_all(root);
}
BENCHMARK(BM_ControlInspect)->Unit(benchmark::kMicrosecond);

// The yardstick: one request and one reply over a Unix socket pair.
void BM_SocketRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  // Sends back whatever arrives until `read` returns 0 at the end of the stream, or fails.
  std::thread echo([fd = fds[1]] {
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) (void)::write(fd, buffer, static_cast<std::size_t>(n));
  });
  // 300 bytes fit into either 512-byte buffer, so one read can take the whole message.
  std::string request(300, 'r');
  char reply[512];
  for (auto _ : state) {
    (void)::write(fds[0], request.data(), request.size());
    // A stream socket may deliver the reply in pieces, so the pass ends only when all 300 bytes
    // are back; otherwise leftovers would be counted in the next one.
    std::size_t got = 0;
    while (got < request.size()) got += static_cast<std::size_t>(::read(fds[0], reply, sizeof reply));
  }
  ::shutdown(fds[0], SHUT_WR);
  // The shutdown above must come first: it gives the echo thread its end of stream, without which
  // this join would wait forever. The descriptors are closed only once the thread has finished
  // with them.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SocketRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

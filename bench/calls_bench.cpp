// The call layer's cost: paid calls through routing, the ledger, the store and the event log with an
// adapter that answers at once, 1 to 256 in flight, at 1k and 16k calls (the time per call stays flat);
// the same store writes and log appends done directly, as the yardstick; the flush of each hold to the
// disk; and pacing at 600 requests per minute on the real clock, against the timer's own lateness.
// Prints the ratios and the pacing figures at the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/routes/route.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/task.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/calls/dispatch.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/work_lock.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zu;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// mkdtemp replaces the XXXXXX in place, so pattern must be a writable string and holds the real
// directory name afterwards. Without a directory no benchmark can go on, so a failure aborts.
fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "zu-calls-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Runs from World's destructor, so the filesystem calls take an error_code instead of throwing.
// Each directory is given full owner rights before the iterator steps into it, because entries
// can't be deleted from a directory its owner can't write to. If the walk stops on an error,
// remove_all is still tried.
void remove_scratch(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
  fs::remove_all(root, ec);
}

// The run's own event log, as the call layer writes to it.
std::shared_ptr<runtime::CallEventLog> open_log(const fs::path& path) {
  // The first string is the same one World passes to new_call_services, so the log and the call
  // services are opened under one value; change both together.
  auto log = runtime::open_event_log(path, "0123456789abcdef", std::string(64, 'a'));
  if (!log) std::abort();
  return runtime::call_event_log(*log);
}

// Answers at once, or after `latency` on a timer; notes when each exchange begins and how many overlap.
class BenchAdapter final : public runtime::CallAdapter {
 public:
  // The clock pointer is borrowed: World owns the clock through a shared_ptr declared before the
  // adapter. A null clock turns the noting of starts off, which spares the throughput runs the
  // mutex.
  BenchAdapter(const runtime::CallClock* clock, nanoseconds latency) : clock_(clock), latency_(latency) {}
  asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput&) override {
    int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop ends
    // either when now is stored or when another thread has stored at least as much: with now 5 and
    // seen 3, a rival's 6 makes the exchange fail, seen becomes 6 and the loop stops.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    if (clock_) {
      // The start is noted before the latency is waited out, so it marks when the call layer let
      // the exchange begin, not when it ended. Calls run on several workers, hence the lock around
      // the vector.
      std::lock_guard lock(m_);
      starts_.push_back(clock_->now());
    }
    if (latency_ > nanoseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, latency_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The exchange stops counting as in flight once its wait is over; building the answer is left
    // out of the overlap.
    --in_flight_;
    runtime::ProviderAnswer answer = runtime::new_provider_answer(core::JsonValue(nullptr), core::Usd{1000});
    runtime::answer_add_file(answer, "image", "image/png", std::string(1024, 'p'));
    co_return answer;
  }
  int max_in_flight() const { return max_in_flight_.load(); }
  // Hands out a copy taken under the lock, so the caller can sort or keep it without touching the
  // adapter's own list.
  std::vector<nanoseconds> starts() {
    std::lock_guard lock(m_);
    return starts_;
  }

 private:
  const runtime::CallClock* clock_;
  nanoseconds latency_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::mutex m_;
  std::vector<nanoseconds> starts_;
};

// Answers every lookup with the same entry whatever the two names are, so routing reaches the
// bench adapter. The returned pointer is to a member and holds only while this registry lives.
class OneEntry final : public runtime::AdapterRegistry {
 public:
  explicit OneEntry(std::shared_ptr<runtime::CallAdapter> adapter) : entry_{std::move(adapter)} {}
  const runtime::RegistryEntry* get(std::string_view, std::string_view) const override { return &entry_; }
  std::vector<std::string> own_plan_providers() const override { return {}; }
  const core::Redactor& redactor() const override { return redactor_; }
  asio::awaitable<bool> close() const override { co_return true; }

 private:
  runtime::RegistryEntry entry_;
  core::Redactor redactor_;
};

// One invocation of a run over a fresh store and log.
struct World {
  // Members are initialised in the order they are declared: root must come before store and log,
  // which build their paths from it, and locks and work before store, whose constructor takes
  // them.
  fs::path root = scratch();
  runtime::CacheLockTable locks{{std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}};
  runtime::WorkLockTable work;
  std::shared_ptr<runtime::Store> store = std::make_shared<runtime::Store>(root / "cache", locks, work);
  std::shared_ptr<runtime::CallEventLog> log = open_log(root / "events.jsonl");
  std::shared_ptr<runtime::SteadyCallClock> clock = std::make_shared<runtime::SteadyCallClock>();
  std::shared_ptr<BenchAdapter> adapter;
  std::shared_ptr<runtime::CallServices> services;
  std::shared_ptr<core::Route> route = std::make_shared<core::Route>();
  std::shared_ptr<runtime::StepCallContext> context = std::make_shared<runtime::StepCallContext>();

  World(nanoseconds latency, std::optional<std::uint32_t> concurrency, std::optional<std::uint32_t> rpm,
        bool timestamps) {
    // Only the paced run asks for timestamps; the adapter then reads the same clock object that is
    // given to the call services below, so the starts it notes are on their time scale.
    adapter = std::make_shared<BenchAdapter>(timestamps ? clock.get() : nullptr, latency);
    auto engine = std::make_shared<runtime::CallEngine>();
    engine->store = store;
    engine->registry = std::make_shared<OneEntry>(adapter);
    engine->live = true;
    auto ledger = runtime::new_budget_ledger(true, core::Usd::max(), log);
    services = runtime::new_call_services(engine, ledger, log, "0123456789abcdef", runtime::StopSignal(), clock);
    route->capability = "image.generate";
    route->model = "bench";
    route->provider = "prov";
    // BM_DirectWrites writes this same amount into its hold, and it is ten times the cost of 1000
    // that the adapter's answer reports. Keep the figures alike in both places, or the two
    // benchmarks no longer write the same things.
    route->price.high = core::Usd{10'000};
    route->concurrency = concurrency;
    route->requests_per_minute = rpm;
    context->id = "bench#1";
    context->type_name = "zu/bench@1";
    context->take = {1};
    // The number beside the capability is the largest uint32_t, far above the 16384 calls of the
    // biggest case.
    context->declared_calls.insert({"image.generate", std::numeric_limits<std::uint32_t>::max()});
    // The digest is taken last, once the route's fields are all set; a field changed after this
    // line would not show in it.
    context->routes.insert({"image.generate", runtime::StepRoute{route, core::route_digest(*route)}});
  }
  // The body runs before the members are destroyed, so no call may still be using the world here.
  // run_calls makes sure of that by waiting for all its lanes before it returns.
  ~World() { remove_scratch(root); }
};

// Started with four workers by the first caller and shared by the benchmarks that follow; main
// shuts it down once the figures are printed.
runtime::Runtime& bench_runtime() {
  static std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::start("zu-bench-worker", 4));
  return *rt;
}

// `calls` distinct calls, `lanes` at a time, each lane one after another; false when one failed.
bool run_calls(World& world, int calls, int lanes, int salt) {
  std::vector<runtime::TaskHandle<bool>> handles;
  // One tally is shared by all lanes, since together they stand for the calls of a single step,
  // while each lane gets a file table of its own.
  auto tally = std::make_shared<runtime::StepCallTally>();
  for (int lane = 0; lane < lanes; ++lane) {
    handles.push_back(runtime::spawn_task(bench_runtime().executor(), [&world, tally, lane, lanes, calls, salt]()
                                                                           -> asio::awaitable<bool> {
      auto files = std::make_shared<runtime::RunFileTable>();
      // Lanes split the calls by stride, so they share no counter. With 1024 calls and 16 lanes,
      // lane 3 takes 3, 19, 35 and so on up to 1011, which is 64 calls. With 200 calls and 200
      // lanes each lane makes one call.
      for (int i = lane; i < calls; i += lanes) {
        core::JsonObject request;
        // Salt and index together make the prompt unique within a world, for example p2-17, so a
        // second iteration with a higher salt does not repeat the requests of the first.
        request.insert({"prompt", core::JsonValue("p" + std::to_string(salt) + "-" + std::to_string(i))});
        auto call = runtime::dispatch_capability_request(core::JsonValue(std::move(request)), world.services,
                                                         world.context, tally, files, "image.generate");
        auto outcome = co_await std::move(call);
        // A failed call ends its own lane and leaves that lane's remaining calls unmade; the other
        // lanes carry on.
        if (!outcome) co_return false;
      }
      co_return true;
    }));
  }
  bool ok = true;
  for (auto& h : handles) {
    // Every handle is waited for, even after a failure, because the tasks hold world by reference.
    // That is why the wait stands on its own line and not inside the && below, which would skip it
    // once ok is false. The result is checked for a value before it is read.
    auto r = runtime::block_on(bench_runtime().executor(), std::move(h));
    ok = ok && r && *r;
  }
  return ok;
}

void BM_PaidCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const int lanes = static_cast<int>(state.range(1));
  int salt = 0;
  // One iteration each: the world is made before the clock starts and removed after it stops.
  World world(nanoseconds::zero(), std::nullopt, std::nullopt, false);
  for (auto _ : state)
    if (!run_calls(world, calls, lanes, ++salt)) state.SkipWithError("a paid call failed");
  state.SetItemsProcessed(state.iterations() * calls);
  // A rate turned upside down gives seconds per call, which the console prints with a unit prefix:
  // 1024 calls in 0.256 s are 4000 a second, inverted 0.00025 s, shown as 250u.
  state.counters["us_per_call"] =
      benchmark::Counter(static_cast<double>(calls) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The arguments, the fixed iteration and the real time all become part of the reported name, such
// as BM_PaidCalls/1024/16/iterations:1/real_time. main looks results up by that exact text, so a
// change here needs the same change there, or its line is silently left out.
BENCHMARK(BM_PaidCalls)
    ->ArgsProduct({{1024, 16384}, {1, 16, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// What a fresh paid call writes, done directly: the answer's file and record, the hold's flush and
// the three log lines, one call after another.
void BM_DirectWrites(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  World world(nanoseconds::zero(), std::nullopt, std::nullopt, false);
  // Worked out once before the timed loop, from the same route the paid calls use.
  const std::string fingerprint = core::route_digest(*world.route);
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) {
      core::JsonObject request;
      request.insert({"prompt", core::JsonValue("p" + std::to_string(i))});
      runtime::CallRecord record;
      record.capability = "image.generate";
      record.route = runtime::CallRoute{"bench@prov", fingerprint};
      record.request = core::JsonValue(std::move(request));
      record.take = {1};
      // The key is looked up although the result is dropped: the store is fresh and the prompts
      // differ, so this pays for the lookup that finds nothing. The prompts carry no iteration
      // number, so a second iteration would meet the records of the first; the registration below
      // allows just one.
      record.key = runtime::call_key(record.capability, fingerprint, record.request, record.take);
      (void)runtime::load_call_record(*world.store, record.key);
      // The same fields serve for all three log lines, so the settled and call lines below are as
      // long as the hold's apart from their event names. The hold is appended and flushed before
      // the answer is stored.
      core::JsonObject hold;
      hold.insert({"node_id", core::JsonValue("bench#1/x." + std::to_string(i))});
      hold.insert({"call", core::JsonValue(record.key)});
      hold.insert({"amount_usd", core::micros_to_value(core::Usd{10'000})});
      (void)world.log->append_run_event("budget_reserved", hold);
      (void)world.log->sync_data();
      // The same 1024 bytes as the adapter's answer carries. They are stored before the record is
      // saved, so a saved record does not name a file that is still to be written.
      auto stored = runtime::store_bytes(*world.store, std::string(1024, 'p'));
      record.files.insert({"image", runtime::FileEntry{stored->digest, "image/png", "image", std::nullopt, stored->size}});
      record.data = core::JsonValue(nullptr);
      record.cost_usd = core::Usd{1000};
      if (!runtime::save_call_record(*world.store, record)) state.SkipWithError("save failed");
      (void)world.log->append_run_event("budget_settled", hold);
      (void)world.log->append_run_event("call", hold);
    }
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_DirectWrites)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One log line, with and without its flush to the disk.
void BM_AppendOnly(benchmark::State& state) {
  World world(nanoseconds::zero(), std::nullopt, std::nullopt, false);
  core::JsonObject fields;
  fields.insert({"node_id", core::JsonValue("bench#1/x.1")});
  for (auto _ : state) benchmark::DoNotOptimize(world.log->append_run_event("budget_reserved", fields));
}
// The iteration count is left to the library, so the reported name has no iterations part; main
// asks for BM_AppendOnly/real_time.
BENCHMARK(BM_AppendOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same line as BM_AppendOnly plus a flush after each one. main subtracts the two times to get
// the price of the flush alone, so the fields must stay the same in both.
void BM_AppendAndSync(benchmark::State& state) {
  World world(nanoseconds::zero(), std::nullopt, std::nullopt, false);
  core::JsonObject fields;
  fields.insert({"node_id", core::JsonValue("bench#1/x.1")});
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.log->append_run_event("budget_reserved", fields));
    benchmark::DoNotOptimize(world.log->sync_data());
  }
}
BENCHMARK(BM_AppendAndSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Filled in by the two pacing benchmarks and read by main after they end. The pacer and
// beside_timer fields come from BM_PacingTable600rpm, the rest from BM_Pacing600rpm. A rate of -1
// or a count of 0 means that benchmark did not run, and main then leaves its line out.
struct PacingFigures {
  double pacer_rate_rpm = -1;
  double pacer_earliest_ms = 0;
  double pacer_latest_ms = 0;
  double beside_timer_max_ms = -1;  // a 1 ms timer's worst lateness, measured beside the pacing wait
  double timer_p99_ms = -1;
  double rate_rpm = -1;
  double earliest_ms = 0;
  double latest_ms = 0;
  int max_in_flight = 0;
  int calls = 0;
};
PacingFigures pacing_figures;

// How late a 1 ms timer on the runtime wakes, as the 99th percentile of 200 sleeps.
double timer_latency_p99_ms() {
  std::vector<double> late;
  for (int i = 0; i < 200; ++i) {
    auto begun = steady_clock::now();
    runtime::block_on(bench_runtime().executor(), runtime::sleep_for(std::chrono::milliseconds(1)));
    // The lateness includes the trip to a worker and back to the waiting thread, not just the
    // timer's own delay.
    late.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - begun).count() - 1.0);
  }
  std::sort(late.begin(), late.end());
  // With 200 samples the index is 198, the second worst sleep.
  return late[static_cast<std::size_t>(late.size() * 0.99)];
}

// Where each start falls from its slot (the first start's own, one interval per call after it), and the
// rate, for sorted start instants.
void place_starts(std::vector<nanoseconds> starts, double& earliest, double& latest, double& rate) {
  std::sort(starts.begin(), starts.end());
  // Milliseconds between starts at 600 a minute, 60000 / 600. It is fixed here, so the function
  // only fits runs paced at that rate.
  const double interval = 100.0;
  earliest = 1e9;
  latest = -1e9;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Starts at 0, 101 and 200.5 ms give offsets of 0, 1 and 0.5, so earliest is 0 and latest is
    // 1. The first offset is zero by definition, so earliest is at most 0 and latest at least 0.
    // The list must not be empty.
    double off = std::chrono::duration<double, std::milli>(starts[k] - starts.front()).count() - interval * static_cast<double>(k);
    earliest = std::min(earliest, off);
    latest = std::max(latest, off);
  }
  // Counts the gaps, not the starts: 200 starts spread over 19.9 s are 199 gaps in 0.3317 minutes,
  // which is 600 a minute. Dividing 200 by the span would read about half a percent too high.
  rate = static_cast<double>(starts.size() - 1) /
         std::chrono::duration<double, std::ratio<60>>(starts.back() - starts.front()).count();
}

// The pacing wait alone: 200 calls asking for a start at once at 600 a minute, each noting when it
// was let go on the pacing clock.
void BM_PacingTable600rpm(benchmark::State& state) {
  for (auto _ : state) {
    auto clock = std::make_shared<runtime::SteadyCallClock>();
    auto table = runtime::new_pacing_table(clock);
    runtime::StopSignal stop;
    std::vector<runtime::TaskHandle<nanoseconds>> handles;
    for (int i = 0; i < 200; ++i) {
      handles.push_back(runtime::spawn_task(bench_runtime().executor(), [=]() -> asio::awaitable<nanoseconds> {
        auto pacing = table->pace_call(runtime::PacingRequest{"bench@prov", std::nullopt, 600, stop, {}});
        runtime::PacingAnswer answer = co_await std::move(pacing);
        // Read after the task has resumed, so the figure contains the worker's wake-up delay as
        // well as the pacing. The timer task below shows how large that delay can be.
        co_return clock->now();
      }));
    }
    // The timer's own lateness under the same load, from a task that sleeps 1 ms over and over.
    std::atomic<bool> done{false};
    auto beside = runtime::spawn_task(bench_runtime().executor(), [&done]() -> asio::awaitable<double> {
      double worst = 0;
      while (!done.load()) {
        auto begun = steady_clock::now();
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
        worst = std::max(worst, std::chrono::duration<double, std::milli>(steady_clock::now() - begun).count() - 1.0);
      }
      co_return worst;
    });
    std::vector<nanoseconds> starts;
    for (auto& h : handles) starts.push_back(*runtime::block_on(bench_runtime().executor(), std::move(h)));
    // Set only after the last paced call has been let go, so the timer is sampled for the whole
    // run. The task holds done by reference, so the wait on the next line must finish before done
    // goes out of scope.
    done = true;
    pacing_figures.beside_timer_max_ms = *runtime::block_on(bench_runtime().executor(), std::move(beside));
    place_starts(starts, pacing_figures.pacer_earliest_ms, pacing_figures.pacer_latest_ms, pacing_figures.pacer_rate_rpm);
  }
}
BENCHMARK(BM_PacingTable600rpm)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// 200 calls at 600 a minute (100 ms apart) with 4 at once, each taking 350 ms at the provider.
void BM_Pacing600rpm(benchmark::State& state) {
  for (auto _ : state) {
    // Measured before the world exists, so no paced calls are running beside the timer.
    pacing_figures.timer_p99_ms = timer_latency_p99_ms();
    // Four at once is just enough for the pace: an exchange of 350 ms that starts every 100 ms
    // overlaps with three others, and the first ends at 350 ms, before the fifth begins at 400 ms.
    // With fewer slots or a longer latency the limit on overlap would set the rate instead of the
    // pacing.
    World world(std::chrono::milliseconds(350), 4, 600, true);
    // As many lanes as calls, so all 200 ask at once and the spacing comes from the call layer,
    // not from lanes waiting for their previous call.
    if (!run_calls(world, 200, 200, 1)) state.SkipWithError("a paced call failed");
    auto starts = world.adapter->starts();
    place_starts(starts, pacing_figures.earliest_ms, pacing_figures.latest_ms, pacing_figures.rate_rpm);
    pacing_figures.max_in_flight = world.adapter->max_in_flight();
    pacing_figures.calls = static_cast<int>(starts.size());
  }
}
BENCHMARK(BM_Pacing600rpm)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Prints to the console as usual and also keeps the mean real time of each run by name, in seconds
// whatever unit the benchmark displays, so main can compare results with each other.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a name that was not reported, for example when a filter left it out; main prints a
  // line only when the times it needs are above 0.
  double t(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (int calls : {1024, 16384}) {
    // These names must match the registrations letter for letter, with the arguments in the order
    // they are declared there.
    double direct = reporter.t("BM_DirectWrites/" + std::to_string(calls) + "/iterations:1/real_time");
    for (int lanes : {1, 16, 256}) {
      // Both times cover the same number of calls, so their quotient is also the ratio per call.
      // The direct writes run one after another, so the ratio can fall below 1 when many lanes
      // overlap.
      double paid = reporter.t("BM_PaidCalls/" + std::to_string(calls) + "/" + std::to_string(lanes) +
                               "/iterations:1/real_time");
      if (paid > 0 && direct > 0)
        std::printf("%5d calls, %3d in flight: %7.1f us per call, %5.2f x the direct writes (%7.1f us)\n", calls, lanes,
                    paid / calls * 1e6, paid / direct, direct / calls * 1e6);
    }
  }
  double append = reporter.t("BM_AppendOnly/real_time"), synced = reporter.t("BM_AppendAndSync/real_time");
  if (append > 0 && synced > 0) std::printf("the hold's flush: %.1f us a call (append %.1f us)\n", (synced - append) * 1e6, append * 1e6);
  if (pacing_figures.pacer_rate_rpm > 0)
    std::printf("pacing wait, 600 rpm, 200 calls: rate %.2f rpm (%.3f%% off), starts %.3f..%.3f ms from their "
                "slots, a 1 ms timer beside it %.3f ms late at worst\n",
                pacing_figures.pacer_rate_rpm, (pacing_figures.pacer_rate_rpm / 600.0 - 1.0) * 100.0,
                pacing_figures.pacer_earliest_ms, pacing_figures.pacer_latest_ms, pacing_figures.beside_timer_max_ms);
  if (pacing_figures.calls > 0)
    std::printf("paid calls, 600 rpm, %d calls, 4 at once, 350 ms each: rate %.2f rpm (%.3f%% off), exchanges "
                "%.3f..%.3f ms from the first one's pace, timer lateness p99 %.3f ms, at most %d at once (4 allowed)\n",
                pacing_figures.calls, pacing_figures.rate_rpm, (pacing_figures.rate_rpm / 600.0 - 1.0) * 100.0,
                pacing_figures.earliest_ms, pacing_figures.latest_ms, pacing_figures.timer_p99_ms,
                pacing_figures.max_in_flight);
  bench_runtime().shutdown();
  return 0;
}

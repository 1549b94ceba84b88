// The waits of the run side: raising a stop signal that many tasks wait on (the time per waiter should
// stay flat as they grow), and a fair semaphore handing a million permits between eight workers, with
// std::counting_semaphore doing the same between eight threads as the yardstick.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"

namespace {

using namespace zu::runtime;

constexpr int kPermitsHanded = 1'000'000;
constexpr int kWorkers = 8;

// Parks N waits on one signal, then times the raise and every waiter's completion.
void BM_RaiseStopSignal(benchmark::State& state) {
  const auto waiters = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    boost::asio::io_context io(1);
    StopSignal stop;
    int done = 0;
    for (int i = 0; i < waiters; ++i)
      wait_stopped(stop)(boost::asio::bind_executor(io, [&done](boost::system::error_code, Stopped) { ++done; }));
    auto t0 = std::chrono::steady_clock::now();
    stop.raise();
    io.run();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (done != waiters) state.SkipWithError("a waiter did not complete");
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  state.counters["ns_per_waiter"] = seconds * 1e9 / (static_cast<double>(state.iterations()) * waiters);
  state.SetItemsProcessed(state.iterations() * waiters);
}
BENCHMARK(BM_RaiseStopSignal)->RangeMultiplier(10)->Range(1, 10'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SemaphoreHandoff(benchmark::State& state) {
  const auto permits = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto rt = Runtime::start("bench-worker", kWorkers);
    if (!rt) {
      state.SkipWithError("cannot start the workers");
      return;
    }
    Semaphore sem(permits);
    std::vector<std::future<void>> tasks;
    for (int w = 0; w < kWorkers; ++w) {
      tasks.push_back(boost::asio::co_spawn((*rt)->executor(), [&sem]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kPermitsHanded / kWorkers; ++i) {
          auto permit = co_await sem.acquire();
          benchmark::DoNotOptimize(permit);
        }
      }, boost::asio::use_future));
    }
    for (auto& t : tasks) t.get();
  }
  state.SetItemsProcessed(state.iterations() * kPermitsHanded);
}
BENCHMARK(BM_SemaphoreHandoff)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdCountingSemaphore(benchmark::State& state) {
  const auto permits = static_cast<std::ptrdiff_t>(state.range(0));
  for (auto _ : state) {
    std::counting_semaphore<> sem(permits);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&sem] {
        for (int i = 0; i < kPermitsHanded / kWorkers; ++i) {
          // libstdc++ 12 can lose the wake-up of a blocked acquire (it then sleeps for ever); a timed
          // acquire in a loop recovers from that at the cost of a millisecond.
          while (!sem.try_acquire_for(std::chrono::milliseconds(1))) {
          }
          sem.release();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kPermitsHanded);
}
BENCHMARK(BM_StdCountingSemaphore)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

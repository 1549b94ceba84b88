// Serving a node's requests: a 64 MiB file.put from the work folder against its floor (SHA-256 of
// the bytes plus one copy), and the agent's turn request over a growing transcript against the
// canonical text of the same request. Raising a stop signal with many waiters is in async_bench.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/json/json.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/agent_loop.hpp"
#include "runtime/executor/file_put.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace {

namespace rt = zu::runtime;
namespace fs = std::filesystem;
using zu::core::JsonValue;

// Pairs each request path with a yardstick fed from the same generator, so that the two times can
// be compared directly. payload() gives the file behind the put and the buffer that is hashed and
// copied; transcript() gives the messages of the turn request that one benchmark builds and the
// other only serialises. Folders, sessions, messages and buffers are prepared before the timed
// loops. This size, 67,108,864 bytes, sets the file, both buffers and the throughput figures, so
// it must stay common to the first pair.
constexpr std::size_t kPutSize = 64u << 20;

// Drops whatever lines the session writes, which keeps terminal output out of the measurement.
class QuietLines final : public rt::LineSink {
 public:
  void write_line(std::string_view) override {}
};

// mkdtemp replaces the X characters inside the string itself, so pattern holds the real folder
// name when it is returned. The caller removes the folder.
fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "zu-serving-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string payload() {
  std::string bytes(kPutSize, '\0');
  // Varied but repeatable bytes without a random source: index 0 gives 0, and index 1 gives
  // 2654435761 >> 13 = 324027, whose low byte is 187.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

void BM_WorkPathPut(benchmark::State& state) {
  fs::path root = scratch();
  // Both lock tables are declared ahead of the engine, services and session, so they are destroyed
  // after the store that was built with them.
  rt::CacheLockTable locks({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {});
  rt::WorkLockTable work;
  auto engine = std::make_shared<rt::CallEngine>();
  engine->store = std::make_shared<rt::Store>(root / "cache", locks, work);
  auto services = rt::new_call_services(engine, nullptr, nullptr, "0123456789abcdef", rt::StopSignal(),
                                        std::make_shared<rt::SteadyCallClock>());
  fs::create_directories(root / "work");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any request reads it.
  std::ofstream(root / "work" / "big.bin", std::ios::binary) << payload();
  rt::HostSessionArgs args;
  args.services = services;
  args.context = std::make_shared<const rt::InstanceContext>();
  args.run_id = "r-1";
  // The request's work_path, big.bin, is relative to this folder, and its run_id repeats the one
  // set above.
  args.work_folder = root / "work";
  args.lines = std::make_shared<QuietLines>();
  auto session = rt::host_shared_state_new(std::move(args));
  for (auto _ : state) {
    auto answer = rt::serve_file_put(*session, zu::core::parse_json(R"({"run_id":"r-1","work_path":"big.bin"})").value());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPutSize));
  fs::permissions(root, fs::perms::owner_all);
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing once the measurement is done.
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_WorkPathPut)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the digest of the bytes and one copy of them.
void BM_Sha256AndCopy(benchmark::State& state) {
  std::string bytes = payload();
  // Allocated and filled up front, so the loop pays for the copy and not for first touching the
  // memory.
  std::string copy(kPutSize, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(zu::core::sha256_hex(bytes));
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    // Nothing reads the copy, so without this barrier the compiler would be free to drop the
    // memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPutSize));
}
BENCHMARK(BM_Sha256AndCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Even messages are assistant turns with one tool call each, odd ones are tool answers. Ten
// messages thus hold five calls and five answers.
std::vector<rt::AgentMessage> transcript(std::size_t n) {
  std::vector<rt::AgentMessage> messages;
  for (std::size_t i = 0; i < n; ++i) {
    rt::AgentMessage m;
    m.role = i % 2 == 0 ? rt::AgentRole::assistant : rt::AgentRole::tool;
    m.content = "message " + std::to_string(i) + " with some words of content in it";
    if (m.role == rt::AgentRole::assistant) {
      rt::AgentToolCall& call = m.tool_calls.emplace_back();
      call.id.emplace(std::string("c").append(std::to_string(i)));
      call.name = "lookup";
      call.arguments = R"({"q":"cats"})";
    } else {
      m.name = "lookup";
    }
    // Multiples of ten are even, so images sit on assistant messages only. A transcript of 10 has
    // one and a transcript of 1000 has a hundred, far above the recent_images setting of 4.
    if (i % 10 == 0) m.images.push_back(rt::FileValue{std::string(64, 'a')});
    messages.push_back(std::move(m));
  }
  return messages;
}

void BM_TurnRequest(benchmark::State& state) {
  rt::AgentRunParams params;
  params.system = "be brief";
  params.recent_images = 4;
  auto messages = transcript(static_cast<std::size_t>(state.range(0)));
  zu::core::JsonList tools;
  for (auto _ : state) benchmark::DoNotOptimize(rt::build_turn_request(params, tools, "auto", messages));
  // The library fits the times for 10, 100 and 1000 messages to a straight line through this n; a
  // poor fit would show that building does not grow linearly.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TurnRequest)->RangeMultiplier(10)->Range(10, 1000)->Complexity(benchmark::oN);

// The yardstick: the canonical text of the same request.
void BM_TurnRequestCanonical(benchmark::State& state) {
  rt::AgentRunParams params;
  params.system = "be brief";
  params.recent_images = 4;
  // Built once outside the loop, with the same parameters as in BM_TurnRequest. Keep the two sets
  // equal, or the comparison loses its meaning.
  JsonValue request = rt::build_turn_request(params, {}, "auto", transcript(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(zu::core::canonical_json(request));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TurnRequestCanonical)->RangeMultiplier(10)->Range(10, 1000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();

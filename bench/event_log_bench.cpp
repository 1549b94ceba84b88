// Appending to the event log against yardsticks timed in the same run: a bare write() of the same line
// to a file opened for appending, and write() followed by fsync(), from one thread and from eight. A
// caller's whole road (build the event, append it, drop the record) is timed beside its building and
// dropping alone; the difference is the log's own cost (the envelope, the depth check, the canonical
// text, the locked write).
// Prints the file system and the ratios the log is held to at the end. ZU_EVENTS_BENCH_DIR sets
// where the files live (the system's temporary folder by default).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/json/json.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/event_values.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu::runtime;
using zu::core::JsonObject;
using zu::core::JsonValue;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* base = std::getenv("ZU_EVENTS_BENCH_DIR");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) / ("zu-events-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string file_system_name(const fs::path& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext2/ext3/ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(st.f_type));
      return buf;
    }
  }
}

// A node_finished record of about 1 KB: a few encoded outputs, a file among them, and facts.
events::NodeFinished node_finished_1k() {
  zu::core::Collection images;
  for (int i = 0; i < 3; ++i)
    images.entries.push_back({"view-" + std::to_string(i),
                              zu::core::Value(zu::core::FileRef{zu::core::sha256_hex(std::to_string(i)), "image/png",
                                                                "view.png", std::nullopt, std::nullopt, {}, 1048576})});
  std::vector<std::pair<std::string, zu::core::Value>> outputs = {
      {"images", zu::core::Value(images)}, {"caption", zu::core::Value(std::string(300, 'c'))}, {"count", zu::core::Value(3.0)}};
  JsonObject facts;
  facts.emplace("width", JsonValue(1024));
  facts.emplace("height", JsonValue(1024));
  facts.emplace("model", JsonValue("image-model-2"));
  facts.emplace("notes", JsonValue(std::string(120, 'n')));
  return {"entity['hero'].draw#2", "entity['hero'].draw", false, encoded_value_map(outputs), facts, 1234};
}

const std::string& line_1k() {
  static const std::string line = [] {
    JsonObject record;
    record.emplace("kind", JsonValue("zu-run-events-v1"));
    record.emplace("event", JsonValue("node_finished"));
    record.emplace("invocation_id", JsonValue("0123456789abcdef"));
    record.emplace("plan", JsonValue(std::string(64, 'a')));
    record.emplace("offset_ms", JsonValue(123456));
    for (auto& [k, v] : run_event_members(node_finished_1k())) record.insert_or_assign(k, v);
    return zu::core::canonical_json(JsonValue(std::move(record))) + "\n";
  }();
  return line;
}

constexpr std::int64_t kAppends = 200'000;

// The whole road of a caller: it builds its event (a copy of a model, hot in the cache as a freshly
// built one is), hands it over and drops the record it gets back.
void BM_EventLogAppend(benchmark::State& state) {
  static std::shared_ptr<EventLog> log;
  static fs::path path;
  if (state.thread_index() == 0) {
    path = bench_dir() / ("events-" + std::to_string(state.threads()) + ".jsonl");
    fs::remove(path);
    log = *open_event_log(path, "0123456789abcdef", std::string(64, 'a'));
  }
  const RunEvent model = node_finished_1k();
  for (auto _ : state) {
    RunEvent event = model;
    benchmark::DoNotOptimize(append_run_event(*log, std::move(event)));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line_1k().size()));
  if (state.thread_index() == 0) {
    log.reset();
    fs::remove(path);
  }
}

// The caller's own part of that road: building the event and dropping it, without the log.
void BM_EventBuildAndDrop(benchmark::State& state) {
  const RunEvent model = node_finished_1k();
  for (auto _ : state) {
    RunEvent event = model;
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}

// Writing the canonical text of the record alone.
void BM_CanonicalLine(benchmark::State& state) {
  const JsonValue record = *zu::core::parse_json(line_1k());
  for (auto _ : state) benchmark::DoNotOptimize(zu::core::canonical_json(record));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWrite(benchmark::State& state) {
  static int fd = -1;
  static fs::path path;
  if (state.thread_index() == 0) {
    path = bench_dir() / ("raw-" + std::to_string(state.threads()) + ".jsonl");
    fs::remove(path);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  const std::string& line = line_1k();
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(fd);
    fs::remove(path);
  }
}

void BM_WriteFsync(benchmark::State& state) {
  static int fd = -1;
  static fs::path path;
  if (state.thread_index() == 0) {
    path = bench_dir() / ("fsync-" + std::to_string(state.threads()) + ".jsonl");
    fs::remove(path);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  const std::string& line = line_1k();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::fsync(fd);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(fd);
    fs::remove(path);
  }
}

BENCHMARK(BM_EventLogAppend)->Threads(1)->Iterations(kAppends)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventLogAppend)->Threads(8)->Iterations(kAppends / 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventBuildAndDrop)->Threads(1)->Iterations(kAppends)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventBuildAndDrop)->Threads(8)->Iterations(kAppends / 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CanonicalLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWrite)->Threads(1)->Iterations(kAppends)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWrite)->Threads(8)->Iterations(kAppends / 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFsync)->Threads(1)->Iterations(2'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFsync)->Threads(8)->Iterations(250)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's rate for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) rates_[run.benchmark_name()] = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& prefix, int threads) const {
    const std::string suffix = "threads:" + std::to_string(threads);
    for (const auto& [name, r] : rates_)
      if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return r;
    return 0;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("file system", file_system_name(bench_dir()) + " at " + bench_dir().string());
  benchmark::AddCustomContext("record bytes", std::to_string(line_1k().size()));
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nfile system: %s (%s)\n", file_system_name(bench_dir()).c_str(), bench_dir().c_str());
  for (int threads : {1, 8}) {
    const double whole = reporter.rate("BM_EventLogAppend", threads), build = reporter.rate("BM_EventBuildAndDrop", threads);
    const double raw = reporter.rate("BM_RawWrite", threads), sync = reporter.rate("BM_WriteFsync", threads);
    if (whole <= 0 || build <= 0 || raw <= 0) continue;
    // The log's own time per record: the whole road less the caller's building and dropping.
    const double own = 1 / (1 / whole - 1 / build);
    std::printf("%d thread%s: caller's whole road %.0f/s, the log's own part %.0f/s, raw write %.0f/s, write+fsync %.0f/s\n",
                threads, threads == 1 ? "" : "s", whole, own, raw, sync);
    std::printf("%d thread%s: log / raw = %.2f (>= 0.33); whole road / raw = %.2f\n", threads, threads == 1 ? "" : "s",
                own / raw, whole / raw);
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}

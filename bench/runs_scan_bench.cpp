// The runs scan over projects of 1,000 and 10,000 dated run folders, each with 1,000 more run folders
// outside the runs folder named by the run index, against a yardstick that only lists the same
// folders and reads the same files. Prints the scaling from 1,000 to 10,000 runs and the scan's peak
// memory and the heap its result holds beside the event bytes it keeps. ZU_SCAN_BENCH_DIR sets where the projects live.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cli/verbs/runs_scan.hpp"
#include "core/json/json.hpp"
#include "runtime/folder/run_index.hpp"

namespace {

namespace fs = std::filesystem;

// The same at both sizes, so the total grows from 2,000 to 11,000 folders, 5.5 times, while the
// dated runs grow tenfold.
constexpr int kOutside = 1'000;

fs::path bench_dir() {
  // Made once, on first use, and shared by all fixtures. The process id in the name keeps two
  // benchmarks running at the same time out of each other's folders.
  static const fs::path dir = [] {
    const char* base = std::getenv("ZU_SCAN_BENCH_DIR");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) / ("zu-scan-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Eight ready steps and no run-specific content, so one text serves all runs of a fixture.
std::string plan_text() {
  std::string instances;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) instances += ",";
    instances += R"({"id":"step)" + std::to_string(i) + R"(","path":"step)" + std::to_string(i) +
                 R"(","uses":"zu/image.resize","state":"ready","identity":")" + zu::core::sha256_hex(std::to_string(i)) +
                 R"("})";
  }
  return R"({"kind":"zu-graph-v1","plan":")" + std::string(64, 'a') +
         R"(","workflow":{"id":"wf","title":"A workflow","file":"flows/wf.yaml"},"instances":[)" + instances +
         R"(],"pending":[],"estimate":{"low_usd":0,"high_usd":1,"ceiling_usd":null},"takes_file":"flows/wf.takes.yaml"})";
}

// Six JSON lines: a start, four finished nodes and a finish. `n` sets the creation time and the
// output digests, so runs with different numbers have different text.
std::string events_text(int n) {
  const std::string envelope = R"("kind":"zu-run-events-v1","invocation_id":"0123456789abcdef","plan":")" +
                               std::string(64, 'a') + R"(","offset_ms":)";
  char created[64];
  // `n` is read as seconds of the day: 3,661 gives 01:01:01. Hours wrap at 24, so the text stays a
  // valid time for larger numbers.
  std::snprintf(created, sizeof created, "2025-03-04T%02d:%02d:%02d.000Z", n / 3600 % 24, n / 60 % 60, n % 60);
  std::string text = "{" + envelope + R"(0,"event":"run_started","started_at":")" + created + R"(","workflow":"wf",)" +
                     R"("created_at":")" + created + R"(","resumed":false,"ceiling_usd":null,"charged_usd":0,)" +
                     R"("estimate":{"low_usd":0,"high_usd":1}})" "\n";
  for (int i = 0; i < 4; ++i) {
    // `n * 10 + i` keeps the hashed number distinct for each pair, because `i` stays below 10: run
    // 12, step 3 hashes "123".
    text += "{" + envelope + std::to_string(10 + i) + R"(,"event":"node_finished","id":"step)" + std::to_string(i) +
            R"(#1","path":"step)" + std::to_string(i) + R"(","cache":"miss","facts":{},"duration_ms":5,)" +
            R"("outputs":{"image":{"file":{"digest":")" + zu::core::sha256_hex(std::to_string(n * 10 + i)) +
            R"(","kind":"image/png","name":"image.png","size":4096}}}})" "\n";
  }
  text += "{" + envelope + R"(99,"event":"run_finished","ok":true,"incomplete":false,"stopped":null,)" +
          R"("charged_usd":0.25,"failed":[],"outputs":{}})" "\n";
  return text;
}

struct Fixture {
  zu::core::Project project;
  std::uint64_t event_bytes = 0;
  std::vector<fs::path> folders;  // every run folder, for the yardstick
};

// Each size is built once and kept, since both benchmarks use it and the library may call a
// benchmark function several times. References into a `std::map` stay valid when another size is
// added.
const Fixture& fixture(int runs) {
  static std::map<int, Fixture> made;
  auto it = made.find(runs);
  if (it != made.end()) return it->second;
  Fixture f;
  f.project = zu::core::default_project();
  f.project.root = bench_dir() / ("project-" + std::to_string(runs));
  const std::string plan = plan_text();
  // Writes one run folder and books it in `f`, adding its event bytes and its path, so all calls
  // must come before `f` is moved into the map.
  auto make_run = [&](const fs::path& folder, int n) {
    fs::create_directories(folder);
    put(folder / "plan.json", plan);
    std::string events = events_text(n);
    f.event_bytes += events.size();
    put(folder / "events.jsonl", events);
    put(folder / "run.lock", "");
    f.folders.push_back(folder);
  };
  for (int i = 1; i <= runs; ++i) make_run(f.project.root / "runs/wf" / ("2025-03-04-" + std::to_string(i)), i);
  const fs::path index = zu::runtime::runs_index_path(f.project.root);
  fs::create_directories(index);
  for (int i = 0; i < kOutside; ++i) {
    fs::path folder = bench_dir() / ("outside-" + std::to_string(runs)) / std::to_string(i);
    make_run(folder, runs + i);
    // An index entry is a small file whose name is derived from the folder path and whose JSON
    // content holds that path; the run itself stays outside the runs folder.
    put(index / zu::runtime::run_index_entry_name(folder.string()),
        zu::core::compact_json(zu::core::JsonValue(zu::core::JsonObject{{"folder", folder.string()}})) + "\n");
  }
  return made.emplace(runs, std::move(f)).first->second;
}

// `field` includes the colon, as in "VmRSS:". The number is parsed right after it: `strtoull`
// skips the blanks and stops at the unit. A field that is not found gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

void BM_ScanRuns(benchmark::State& state) {
  // Fetched before any measuring, so creating the folders counts neither toward the memory figures
  // nor toward the timed loop.
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  // Memory first, from a trimmed heap: the peak of the resident set during one scan, and the heap
  // bytes its result holds.
  ::malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The write above resets the kernel's peak, VmHWM, to the current resident size. Its braces
  // close the file at once, so the reset has happened before this reading.
  const std::uint64_t rss_before = status_kib("VmRSS:");
  const std::size_t heap_before = ::mallinfo2().uordblks;
  std::size_t entries = 0;
  {
    zu::cli::RunScan scan = zu::cli::scan_runs(f.project);
    // Read while `scan` is alive, since the difference is meant to be what the result holds. The
    // enclosing braces free it before the timed loop begins.
    state.counters["held_kib"] = static_cast<double>(::mallinfo2().uordblks - heap_before) / 1024;
    state.counters["peak_growth_kib"] = static_cast<double>(status_kib("VmHWM:") - rss_before);
    entries = scan.entries.size();
  }
  // The scan measured for memory lies outside this loop, so its time is not counted.
  for (auto _ : state) {
    zu::cli::RunScan scan = zu::cli::scan_runs(f.project);
    benchmark::DoNotOptimize(scan);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["event_kib"] = static_cast<double>(f.event_bytes) / 1024;
}

// Lists the runs folder's two levels and reads every file the scan reads, doing nothing with them.
void BM_ReadSameFiles(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  // 64 KiB, allocated once and reused, so the yardstick pays for no allocation per file.
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& listed : {f.project.root / "runs", f.project.root / "runs/wf",
                                   zu::runtime::runs_index_path(f.project.root)}) {
      DIR* dir = ::opendir(listed.c_str());
      while (dirent* e = ::readdir(dir)) {
        if (listed.filename() == "runs" && e->d_name[0] != '.') {
          int fd = ::open((listed / e->d_name).c_str(), O_RDONLY);
          if (fd >= 0) {
            bytes += static_cast<std::size_t>(::read(fd, buffer.data(), buffer.size()));
            ::close(fd);
          }
        }
      }
      ::closedir(dir);
    }
    for (const fs::path& folder : f.folders) {
      for (const char* name : {"plan.json", "events.jsonl"}) {
        int fd = ::open((folder / name).c_str(), O_RDONLY);
        // The loop below reads until it gets 0 or an error, so a file larger than the buffer takes
        // several reads.
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::size_t>(n);
        ::close(fd);
      }
    }
    // Makes the byte count count as used, so the compiler cannot drop the work that leads to it.
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_ScanRuns)->Arg(1'000)->Arg(10'000)->ArgName("runs")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// `MinTime` and `UseRealTime` become part of the reported benchmark name, which `main` spells out
// in its lookup keys; change them together.
BENCHMARK(BM_ReadSameFiles)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Prints as the console reporter does, but also keeps the times and counters so that `main` can
// compare benchmarks after they have all finished.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The accumulated time covers all iterations, so it is divided back to seconds per
      // iteration: 2 s over 4 gives 0.5. A later report under the same name replaces the earlier
      // one.
      seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [name, counter] : run.counters) counters_[run.benchmark_name() + "." + name] = counter.value;
    }
    // Without this call the usual result table would not be printed, since this override replaces
    // the base method.
    ConsoleReporter::ReportRuns(runs);
  }
  double t(const std::string& name) const {
    auto it = seconds_.find(name);
    // An unrecorded name gives 0, which `main` tests for before dividing, so a benchmark left out
    // by a filter drops its summary line.
    return it == seconds_.end() ? 0 : it->second;
  }
  double counter(const std::string& name) const {
    auto it = counters_.find(name);
    return it == counters_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string small = "/1000/min_time:1.000/real_time", large = "/10000/min_time:1.000/real_time";
  const double scan_small = reporter.t("BM_ScanRuns" + small), scan_large = reporter.t("BM_ScanRuns" + large);
  const double read_small = reporter.t("BM_ReadSameFiles" + small), read_large = reporter.t("BM_ReadSameFiles" + large);
  std::printf("\n");
  if (scan_small > 0 && scan_large > 0) {
    std::printf("scan of 1,000 runs (+1,000 outside): %.1f ms; of 10,000 (+1,000): %.1f ms; ratio %.2f (<= 12 for 10x runs)\n",
                scan_small * 1e3, scan_large * 1e3, scan_large / scan_small);
  }
  if (read_small > 0 && read_large > 0)
    std::printf("scan / reading the same files: %.2f at 1,000, %.2f at 10,000\n", scan_small / read_small,
                scan_large / read_large);
  for (const char* size : {"1000", "10000"}) {
    const std::string name = std::string("BM_ScanRuns/") + size + "/min_time:1.000/real_time";
    double events = reporter.counter(name + ".event_kib"), peak = reporter.counter(name + ".peak_growth_kib");
    double held = reporter.counter(name + ".held_kib");
    if (events > 0)
      std::printf("%s runs (+1,000): %.0f KiB of event text; the result holds %.0f KiB of heap (%.1fx), the resident "
                  "set peaks %.0f KiB higher (%.1fx)\n",
                  size, events, held, held / events, peak, peak / events);
  }
  std::error_code ec;
  // Runs after the last use of the fixtures, which all live under this folder. If no benchmark
  // ran, the call creates the folder just to delete it; errors are ignored.
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}

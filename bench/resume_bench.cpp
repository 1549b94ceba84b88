// The resume of a finished run as the program does it: its own entry, `run NAME --no-view --run FOLDER`
// on a folder it already finished, each in a child process of its own. Workflows of 10,000 independent
// `zu/select@1` steps and of one such step over a `for_each` of 10,000 items. Each iteration resumes the
// folder four ways in turn, so that a machine whose speed drifts weighs on each alike: the plan and log
// read ahead of the folder's lock while the workflow is planned, or read after it; the log's records
// built from the members the resume reads, or whole. Reported for each way: the wall time's min, median
// and max and the highest peak RSS, and the median of its time over the shipped way's, pair by pair.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli/run_cli.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/handlers/verb_handlers.hpp"
#include "core/json/json_members.hpp"
#include "core/util/huge_pages.hpp"
#include "runtime/runner/drive/recorded_run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSize = 10'000;

struct Way {
  const char* name;
  bool read_ahead;
  bool members_only;
};
// The first is the program as shipped; the ratios are against it.
constexpr std::array<Way, 4> kWays = {{{"shipped", true, true},
                                       {"no_read_ahead", false, true},
                                       {"whole_records", true, false},
                                       {"neither", false, false}}};

fs::path project() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "zu-resume-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    fs::create_directories(dir / "workflows");
    std::ofstream(dir / "ve.veve") << "zu: project/v1\n";
    std::ofstream selects(dir / "workflows" / "selects.yaml");
    selects << "zu: workflow/v1\nid: selects\ntitle: selects\nsteps:\n";
    for (int i = 0; i < kSize; ++i) selects << "  s" << i << ": {uses: zu/select@1, with: {first_of: [\"v" << i << "\"]}}\n";
    std::ofstream each(dir / "workflows" / "each.yaml");
    each << "zu: workflow/v1\nid: each\ntitle: items\nsteps:\n  each:\n    uses: zu/select@1\n    for_each: [";
    for (int i = 0; i < kSize; ++i) each << (i ? ", " : "") << "\"v" << i << "\"";
    each << "]\n    with: {first_of: [\"${{ item }}\"]}\n";
    return dir;
  }();
  return root;
}

struct Ran {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
};

// The program's main, in a child with the project as its working folder and home, its output thrown
// away.
Ran run_program(const std::vector<std::string>& args, const Way& way) {
  const fs::path root = project();
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(120);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::clearenv();
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("VELTO_ZU_NETWORK", "off", 1);
    ::setenv("VELTO_ZU_DISABLE_DOTENV", "1", 1);
    zu::runtime::FolderReadAhead::allow(way.read_ahead);
    zu::core::set_members_only_parse(way.members_only);
    zu::core::keep_large_blocks_apart();
    zu::cli::ignore_sigpipe();
    ::_exit(zu::cli::run_cli(args, zu::cli::verb_handlers()));
  }
  int status = 0;
  struct rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return {};
  Ran ran;
  ran.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ran.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_ResumeFinished(benchmark::State& state, const char* workflow) {
  const std::vector<std::string> args = {"zezuv-ud", "run", workflow, "--no-view", "--run",
                                         std::string("bench-runs/") + workflow + "-finished"};
  // The run that finishes the folder, then one resume each way that is not counted.
  if (run_program(args, kWays[0]).status != 0) {
    state.SkipWithError("the first run did not succeed");
    return;
  }
  for (const Way& way : kWays) (void)run_program(args, way);
  std::array<std::vector<double>, kWays.size()> times;
  std::array<std::vector<double>, kWays.size()> ratios;
  std::array<double, kWays.size()> peaks{};
  std::size_t turn = 0;
  for (auto _ : state) {
    std::array<double, kWays.size()> took{};
    for (std::size_t k = 0; k < kWays.size(); ++k) {
      const std::size_t w = (turn + k) % kWays.size();  // each way leads in turn
      Ran ran = run_program(args, kWays[w]);
      if (ran.status != 0) {
        state.SkipWithError((std::string("a resume did not succeed: ") + kWays[w].name).c_str());
        return;
      }
      took[w] = ran.seconds;
      peaks[w] = std::max(peaks[w], ran.peak_mb);
    }
    ++turn;
    for (std::size_t w = 0; w < kWays.size(); ++w) {
      times[w].push_back(took[w]);
      ratios[w].push_back(took[w] / took[0]);
    }
    state.SetIterationTime(took[0]);
  }
  for (std::size_t w = 0; w < kWays.size(); ++w) {
    const std::string name = kWays[w].name;
    const auto [low, high] = std::minmax_element(times[w].begin(), times[w].end());
    state.counters[name + "_min_ms"] = *low * 1e3;
    state.counters[name + "_med_ms"] = median(times[w]) * 1e3;
    state.counters[name + "_max_ms"] = *high * 1e3;
    state.counters[name + "_peak_mb"] = peaks[w];
    if (w > 0) state.counters[name + "_x"] = median(ratios[w]);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_ResumeFinished, selects, "selects")->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResumeFinished, for_each, "each")->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// The viewer's read model and export on runs of 1,000 and 10,000 steps in 100 scopes (each step
// starts, waits, is admitted, finishes with a placed 4 KiB output and settles), against a yardstick
// that reads and parses the plan and log once (the events into one list) and hashes each placed file
// once; a poll after 100 appended events, in full and through the observation cursor; and the export
// of 1 GiB against a plain copy with an fsync per file and one read-and-hash pass.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json/json.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/observation/observation.hpp"
#include "viewer/export/run_export.hpp"
#include "viewer/read/api_readers.hpp"
#include "viewer/read/open_run.hpp"
#include "synthetic_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu;
using core::JsonList;
using core::JsonObject;
using core::JsonValue;

using zu::bench::event_line;
using zu::bench::kPlanDigest;
using zu::bench::write_file;

// A finished run of `steps` steps in 100 scopes, made once per size.
fs::path step_run(std::int64_t steps) {
  // The folder outlives the process and is reused by later ones. After a change to what
  // write_step_run produces, the old folder must be deleted, or the benchmarks go on reading the
  // earlier layout.
  fs::path folder = fs::temp_directory_path() / ("zu-viewer-bench-" + std::to_string(steps));
  // The log stands for a complete run. A folder without one is treated as left half made and is
  // built again from nothing.
  if (fs::exists(folder / "events.jsonl")) return folder;
  fs::remove_all(folder);
  zu::bench::write_step_run(folder, steps, true);
  return folder;
}

// The field is passed with its colon. stoull skips the blanks after it and stops at the unit, so
// "VmRSS:   2048 kB" gives 2048. A field that is not found gives 0.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

// How far `body`, run in a child of its own, grows the resident size beyond what the child starts with
// (the benchmark's own memory), in MiB: the peak is reset in the child before the body runs.
double peak_rss_mib(const std::function<void()>& body) {
  // The child sends its result back through this pipe, because after the fork its memory is
  // separate from the parent's. A result of -1 means that no measurement was made.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one. Without
    // it, the child could report a peak that was reached before the body ran.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t start = status_kib("VmRSS:");
    body();
    // Peak minus start, in KiB: from 20,480 at the start to a peak of 71,680 gives 51,200, which
    // the parent returns as 50 MiB.
    const std::uint64_t grown = status_kib("VmHWM:") - start;
    // Eight bytes fit in the pipe's buffer, so the write does not wait for the reader. The child
    // then leaves through _exit, which skips the exit handlers and the stdio buffers it inherited
    // from the parent.
    [[maybe_unused]] auto n = ::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint64_t grown = 0;
  // The parent has closed its own write end by now. If the child dies before it reports, the read
  // sees end of file and the result is -1; with that end open, it would wait forever.
  bool read = ::read(fds[0], &grown, sizeof grown) == sizeof grown;
  ::close(fds[0]);
  // Collects the child so that it does not remain as a zombie; its exit status is not looked at.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read ? static_cast<double>(grown) / 1024.0 : -1;
}

// The caller's buffer is reused across files, so hashing many of them allocates it once, and its
// size sets how much each read asks for. The result is the raw 32 bytes, not hex.
std::string hash_file(const fs::path& path, std::vector<char>& buffer) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  // The length is passed explicitly because a digest may contain zero bytes, which would cut a C
  // string short.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Reads and parses the plan and log once and hashes each placed file once.
void yardstick(const fs::path& folder) {
  core::UniqueFd plan_fd(::open((folder / "plan.json").c_str(), O_RDONLY | O_CLOEXEC));
  auto plan = core::parse_json(*core::read_to_end(plan_fd.get()));
  core::UniqueFd log_fd(::open((folder / "events.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
  auto events = runtime::read_event_bytes(*core::read_to_end(log_fd.get()));
  std::vector<char> buffer(64 * 1024);
  // Adds 32 per file. The sum has no meaning of its own; it gives the hashing a result that is
  // used.
  std::size_t hashed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "files"))
    if (entry.is_regular_file()) hashed += hash_file(entry.path(), buffer).size();
  // The parsed plan and events stay alive until after the hashing, so the peak measured for this
  // function includes them.
  benchmark::DoNotOptimize(plan);
  benchmark::DoNotOptimize(events);
  benchmark::DoNotOptimize(hashed);
}

// Dereferences the document without a check, so the folder must be known to open. The benchmark
// that calls this has tested that before its loop.
void read_and_complete(const fs::path& folder) {
  auto doc = viewer::open_run_folder(folder);
  auto complete = viewer::complete_artifacts(folder, std::move(*doc));
  benchmark::DoNotOptimize(complete);
}

void BM_Yardstick(benchmark::State& state) {
  fs::path folder = step_run(state.range(0));
  for (auto _ : state) yardstick(folder);
  // Memory is measured on one extra pass after the timed loop, so the fork and the child's run do
  // not count towards the time.
  state.counters["peak_rss_mib"] = peak_rss_mib([&] { yardstick(folder); });
}
BENCHMARK(BM_Yardstick)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_OpenRunFolderAndCompleteArtifacts(benchmark::State& state) {
  fs::path folder = step_run(state.range(0));
  auto doc = viewer::open_run_folder(folder);
  if (!doc) return state.SkipWithError(doc.error().text().c_str());
  auto complete = viewer::complete_artifacts(folder, std::move(*doc));
  std::size_t available = 0;
  for (const auto& a : complete.artifacts) available += a.available ? 1 : 0;
  // Checked once before timing, so that a fast figure cannot come from a run that was only partly
  // read. With 1,000 steps, exactly 1,000 artifacts must be available and there must be no
  // warnings.
  if (available != static_cast<std::size_t>(state.range(0)) || !complete.warnings.empty()) {
    std::string why = "the run does not read back whole: " + std::to_string(available) + " available";
    for (const auto& w : complete.warnings) why += "; " + w;
    return state.SkipWithError(why.c_str());
  }
  for (auto _ : state) read_and_complete(folder);
  state.counters["peak_rss_mib"] = peak_rss_mib([&] { read_and_complete(folder); });
}
BENCHMARK(BM_OpenRunFolderAndCompleteArtifacts)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_LoadRunSnapshotView(benchmark::State& state) {
  fs::path folder = step_run(state.range(0));
  for (auto _ : state) {
    auto view = viewer::load_run_snapshot_view(folder, [](const std::filesystem::path& f) { return runtime::snapshot_run(f); });
    if (!view) return state.SkipWithError(view.error().message.c_str());
    // A call can succeed and still carry no view, so this is tested apart from the error above.
    if (!view->view) return state.SkipWithError("no view");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_LoadRunSnapshotView)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A run still going: its log without the end, a cursor taken, then 100 more events.
struct Poll {
  fs::path folder;
  std::string cursor;
};
Poll poll_run(std::int64_t steps) {
  // The shared run is only copied from, never changed, since the other benchmarks read the same
  // folder. The poll folder is rebuilt each time because its log is modified below.
  fs::path base = step_run(steps);
  fs::path folder = fs::temp_directory_path() / ("zu-viewer-bench-poll-" + std::to_string(steps));
  fs::remove_all(folder);
  fs::copy(base, folder, fs::copy_options::recursive);
  // The temporary descriptor lives until the end of the full expression, so it is still open while
  // read_to_end uses it.
  std::string log = *core::read_to_end(core::UniqueFd(::open((base / "events.jsonl").c_str(), O_RDONLY | O_CLOEXEC)).get());
  // Cuts the log at the last place where an event object begins, which drops the final event and
  // leaves a log without its end.
  log.resize(log.rfind("{\"kind\""));
  write_file(folder / "events.jsonl", log);
  // Must come before the longer log is written: the cursor has to mark the end of the shortened
  // log, so that exactly the 100 events added next lie behind it.
  auto snapshot = runtime::snapshot_run(folder);
  for (int i = 0; i < 100; ++i) log += event_line("problem", 1'000'000 + i, R"("message":"slow")");
  write_file(folder / "events.jsonl", log);
  return {folder, snapshot ? snapshot->cursor : std::string()};
}

void BM_PollFullSnapshotAfter100(benchmark::State& state) {
  Poll poll = poll_run(state.range(0));
  for (auto _ : state) {
    auto view = viewer::load_run_snapshot_view(poll.folder, [](const std::filesystem::path& f) { return runtime::snapshot_run(f); });
    if (!view || !view->view) return state.SkipWithError("no view");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_PollFullSnapshotAfter100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_PollCursorAfter100(benchmark::State& state) {
  Poll poll = poll_run(state.range(0));
  for (auto _ : state) {
    // The same cursor is used on each pass and never advanced, so each poll finds the same 100
    // events and does the same work.
    auto batch = runtime::observe_run(poll.folder, poll.cursor, 1024);
    if (!batch) return state.SkipWithError(batch.error().message.c_str());
    if (batch->events.size() != 100) return state.SkipWithError("the batch is not the 100 new events");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_PollCursorAfter100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// 1 GiB of media: one video (range 0) or 1,024 images of 1 MiB (range 1), in a finished run.
fs::path media_run(std::int64_t shape) {
  fs::path folder = fs::temp_directory_path() / ("zu-viewer-bench-export-" + std::to_string(shape));
  if (fs::exists(folder / "events.jsonl")) return folder;
  fs::remove_all(folder);
  const std::size_t files = shape == 0 ? 1 : 1024;
  // Both shapes total 1 GiB: one file of 1,073,741,824 bytes or 1,024 files of 1,048,576. The size
  // must stay a multiple of the 1 MiB chunk, because the loop below writes whole chunks: 1,024 for
  // the video, one per image.
  const std::size_t size = (std::size_t{1} << 30) / files;
  std::vector<char> chunk(1 << 20);
  // Declared outside the file loop so that the sequence continues from one file to the next.
  // Restarting it would give all images the same bytes and the same digest.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  std::string outputs;
  for (std::size_t f = 0; f < files; ++f) {
    const std::string key = shape == 0 ? std::string("video") : std::string("o").append(std::to_string(f));
    const std::string ext = shape == 0 ? "mp4" : "png";
    fs::create_directories(folder / "files/draw");
    std::ofstream out(folder / "files/draw" / (key + "." + ext), std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t done = 0; done < size; done += chunk.size()) {
      for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        std::memcpy(chunk.data() + i, &seed, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // Hashed from the same chunk that was just written, so the digest needs no second read of
      // the file.
      EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
    }
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned char c : digest) {
      // The high half of the byte comes first, so 0xaf becomes "af".
      hex += "0123456789abcdef"[c >> 4];
      hex += "0123456789abcdef"[c & 15];
    }
    if (!outputs.empty()) outputs += ",";
    // Digest, name and size must describe the file just written, as the log is where the run
    // states its outputs. The sixth image becomes "o5" with name "o5.png" and size 1048576.
    outputs += "\"" + key + R"(":{"file":{"digest":")" + hex + R"(","kind":")" +
               (shape == 0 ? "video/mp4" : "image/png") + R"(","name":")" + key + "." + ext +
               R"(","size":)" + std::to_string(size) + "}}";
  }
  write_file(folder / "plan.json",
             R"({"kind":"zu-graph-v1","plan":")" + kPlanDigest +
                 R"(","workflow":{"id":"bench","title":"Bench"},"steps":{"draw":{"title":"Draw"}},"instances":[{"id":"draw","path":"draw","with":{}}]})");
  // Written after the media files, since the check at the top takes an existing log as proof of a
  // usable folder. A build broken off while writing the media therefore starts again next time.
  write_file(folder / "events.jsonl", event_line("run_started", 0, R"("started_at":"2025-01-02T03:04:05.000Z")") +
                                          event_line("node_started", 1, R"("id":"draw","path":"draw","with":{})") +
                                          event_line("node_finished", 2, R"("id":"draw","outputs":{)" + outputs + "}") +
                                          event_line("run_finished", 3, R"("ok":true,"charged_usd":0)"));
  write_file(folder / "run.lock", "");
  return folder;
}

std::vector<fs::path> media_files(const fs::path& run) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(run / "files/draw")) out.push_back(entry.path());
  return out;
}

// The outcome is a variant, and holding an ExportResult is what counts as success. The caller must
// clear dest between calls.
bool export_once(const fs::path& run, const fs::path& dest) {
  viewer::ExportRequest request{run, dest, dest.string(), {false, false}, "bench"};
  auto outcome = viewer::export_run_folder(request, viewer::snapshot_from_files);
  return std::holds_alternative<viewer::ExportResult>(outcome);
}

void BM_Export1GiB(benchmark::State& state) {
  fs::path run = media_run(state.range(0));
  // Placed next to the run, under the same parent directory, and cleared first in case an earlier
  // process left it behind.
  fs::path dest = run.parent_path() / (run.filename().string() + "-out");
  fs::remove_all(dest);
  std::vector<char> buffer(64 * 1024);
  for (const auto& f : media_files(run)) hash_file(f, buffer);  // a warm cache
  for (auto _ : state) {
    if (!export_once(run, dest)) return state.SkipWithError("the export failed");
    // Deleting 1 GiB would distort the figure, so it is done off the clock, yet it must happen
    // before the next pass exports to the same path.
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  // The last pass has removed dest, so the child starts from the same state as a timed pass. Its
  // files are real ones on disk, which is why dest is removed once more afterwards.
  state.counters["peak_rss_mib"] = peak_rss_mib([&] { export_once(run, dest); });
  fs::remove_all(dest);
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
}
BENCHMARK(BM_Export1GiB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// The export's yardstick, in two parts: a 64 KiB copy with an fsync per file, and one read-and-hash pass.
void BM_CopyWithFsync1GiB(benchmark::State& state) {
  fs::path run = media_run(state.range(0));
  fs::path dest = run.parent_path() / (run.filename().string() + "-copy");
  std::vector<char> buffer(64 * 1024);
  auto files = media_files(run);
  for (auto _ : state) {
    fs::create_directories(dest);
    for (const auto& f : files) {
      core::UniqueFd in(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
      // O_EXCL makes the open fail if the file already exists, so a pass depends on the previous
      // one having removed dest.
      core::UniqueFd out(::open((dest / f.filename()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      for (ssize_t n; (n = ::read(in.get(), buffer.data(), buffer.size())) > 0;)
        if (::write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) return state.SkipWithError("write");
      ::fsync(out.get());
    }
    state.PauseTiming();
    // Removed with the clock stopped, as in the export benchmark, so the two times cover the same
    // kind of work.
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
}
BENCHMARK(BM_CopyWithFsync1GiB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReadAndHashPass1GiB(benchmark::State& state) {
  fs::path run = media_run(state.range(0));
  std::vector<char> buffer(64 * 1024);
  auto files = media_files(run);
  for (auto _ : state)
    for (const auto& f : files) benchmark::DoNotOptimize(hash_file(f, buffer));
  // Each pass covers 1 GiB in either shape, so this rate can be set beside those of the copy and
  // the export.
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
}
BENCHMARK(BM_ReadAndHashPass1GiB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The content store and the record writers against yardsticks timed in the same run: OpenSSL's own
// SHA-256 tool over a file in the page cache, a plain read/write/fsync copy, and a bare
// create/write/fsync/rename(/folder fsync) loop. Prints the ratios the store is held to at the end.
// ZU_STORE_BENCH_MIB sets the file's size (1024 by default); ZU_STORE_BENCH_DIR where it lives.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/spawn.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/work_lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu::runtime;

// Reads the environment again at each call, so the file's writer and the throughput sums agree as
// long as the variable keeps its value. The number counts MiB: 1024 << 20 is 1,073,741,824 bytes,
// and the result is a whole number of MiB, which the countdown in big_file relies on.
std::uint64_t big_size() {
  const char* mib = std::getenv("ZU_STORE_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// The folder is made on the first call and the same path is returned from then on. The process id
// in its name keeps two runs at once from sharing files; main removes the whole folder at the end.
fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* base = std::getenv("ZU_STORE_BENCH_DIR");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) / ("zu-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The big file, written once and read once so that it sits in the page cache.
const fs::path& big_file() {
  static const fs::path path = [] {
    fs::path p = bench_dir() / "big.bin";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    // A fixed seed gives the same bytes in every run, so runs hash the same content.
    std::mt19937_64 random(7);
    for (auto& c : chunk) c = static_cast<char>(random());
    // `left` is unsigned and must land exactly on zero, or it would wrap round and the loop would
    // go on writing. It does because the size is a multiple of the 1 MiB chunk.
    for (std::uint64_t left = big_size(); left > 0; left -= chunk.size()) {
      // Stamps the chunk with the low eight bits of the MiB count still to write, so that
      // neighbouring chunks differ: 1024 left gives 0, 1023 left gives 255. The stamps repeat
      // after 256 chunks.
      chunk[0] = static_cast<char>(left >> 20);
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    int fd = ::open(p.c_str(), O_RDONLY);
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    return p;
  }();
  return path;
}

// Times a command from spawn to exit, so the cost of starting the process is part of the figure. A
// failed spawn or an unsuccessful exit ends the benchmark with an error instead of a time.
void run_tool(benchmark::State& state, std::vector<std::string> argv) {
  zu::core::SpawnRequest request;
  request.argv = std::move(argv);
  request.stdout_mode = zu::core::StdioMode::Null;
  request.register_group = false;
  for (auto _ : state) {
    auto child = zu::core::spawn_process(request);
    if (!child) return state.SkipWithError(child.error().message.c_str());
    auto exit = zu::core::wait_child(child->pid);
    if (!exit || !exit->success()) return state.SkipWithError("the tool failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size()));
}

// The file's path is an argument to run_tool, so the file is written and cached before the timed
// loop starts.
void BM_OpensslDgst(benchmark::State& state) { run_tool(state, {"openssl", "dgst", "-sha256", big_file().string()}); }
void BM_Sha256sum(benchmark::State& state) { run_tool(state, {"sha256sum", big_file().string()}); }

void BM_HashFile(benchmark::State& state) {
  for (auto _ : state) {
    // A new descriptor for each pass starts at offset zero; one kept across passes would stand
    // wherever the last pass left it. UniqueFd closes it when the pass ends.
    zu::core::UniqueFd fd(::open(big_file().c_str(), O_RDONLY | O_CLOEXEC));
    auto hashed = hash_file(fd.get());
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(hashed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size()));
}

// Read 64 KiB, write it, fsync at the end: what a copy costs without hashing.
void BM_PlainCopy(benchmark::State& state) {
  std::vector<char> buffer(64 * 1024);
  const fs::path out = bench_dir() / "copy.bin";
  for (auto _ : state) {
    int in = ::open(big_file().c_str(), O_RDONLY | O_CLOEXEC);
    int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) (void)!::write(to, buffer.data(), static_cast<std::size_t>(n));
    ::fsync(to);
    ::close(to);
    ::close(in);
    // Deleting a large file takes time that is no part of the copy. With it gone, each pass
    // creates its output anew rather than truncating an old one.
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size()));
}

// Finds the line that starts with `field` and parses the number after it; strtoll skips the blanks
// before the digits and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Pass the colon too,
// since parsing starts right after the field's text. Returns -1 when no line matches.
std::int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// The stores in this program are all given this one table and the one from bench_work. Both are
// complete before the static stores in thousand_files and one_big_file are, so at exit they are
// destroyed after them.
CacheLockTable& bench_locks() {
  static CacheLockTable locks;
  return locks;
}
WorkLockTable& bench_work() {
  static WorkLockTable work;
  return work;
}

void BM_StoreFileNew(benchmark::State& state) {
  Store store(bench_dir() / "store-new", bench_locks(), bench_work());
  std::int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Empties the store's files before each pass, so the content has to be stored again instead of
    // being found. The error code form keeps a failed removal from throwing.
    fs::remove_all(store.root() / "files", ec);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    // Taken after the peak is reset and before the store runs, so the later peak can be set
    // against it. Both /proc steps and the removal are outside the timing.
    std::int64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto stored = store_file(store, big_file(), "big.bin");
    if (!stored) return state.SkipWithError(stored.error().message().c_str());
    state.PauseTiming();
    // Peak during the call less the resident size before it, keeping the largest of the passes:
    // 20,000 KiB before and a peak of 20,600 make 600.
    growth = std::max(growth, status_kib("VmHWM:") - before);
    state.ResumeTiming();
  }
  // main looks this counter up by its name, so the two spellings must stay the same.
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size()));
}

void BM_StoreFileStored(benchmark::State& state) {
  Store store(bench_dir() / "store-kept", bench_locks(), bench_work());
  // The first store is outside the timed loop, so each timed call meets content that the store
  // already has.
  if (!store_file(store, big_file(), "big.bin")) return state.SkipWithError("cannot store");
  for (auto _ : state) {
    auto stored = store_file(store, big_file(), "big.bin");
    benchmark::DoNotOptimize(stored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size()));
}

// One shared payload of 1,000 bytes, so that raw_save and BM_WriteAtomic1K write the same amount.
// Being static, it costs the timed loops no allocation.
const std::string& kilobyte() {
  static const std::string bytes(1000, 'r');
  return bytes;
}

// The bare loop a record save is measured against.
void raw_save(benchmark::State& state, bool folder_sync) {
  // Each variant has its own folder, so neither finds the other's files.
  const fs::path folder = bench_dir() / (folder_sync ? "raw" : "raw-nofolder");
  fs::create_directories(folder);
  // The temporary file sits beside its target because rename cannot cross file systems; within
  // one, it replaces the target in a single step.
  const fs::path temp = folder / ".tmp", target = folder / "record.json";
  for (auto _ : state) {
    // O_EXCL fails if the name exists. It can be used on every pass because the rename below takes
    // the temporary name away again.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    (void)!::write(fd, kilobyte().data(), kilobyte().size());
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
    // Flushing the file covers its contents, while the new name lives in the folder. Only a flush
    // of the folder itself makes the rename durable too, and this flag shows what that costs.
    if (folder_sync) {
      int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_RawSave(benchmark::State& state) { raw_save(state, true); }
void BM_RawSaveWithoutFolderFlush(benchmark::State& state) { raw_save(state, false); }

void BM_WriteAtomic1K(benchmark::State& state) {
  const fs::path target = bench_dir() / "atomic" / "record.json";
  for (auto _ : state) {
    // The returned value tests true when it holds an error. Each pass after the first replaces the
    // record that the one before it wrote.
    if (auto e = write_atomic(target, kilobyte(), false)) return state.SkipWithError(e.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The picture, the request and the key are prepared once, so the timed loop holds the save alone.
// Every pass saves the same call under the same key.
void BM_SaveCallRecord(benchmark::State& state) {
  Store store(bench_dir() / "records", bench_locks(), bench_work());
  auto picture = store_bytes(store, "picture");
  CallRecord call;
  call.capability = "image.generate";
  call.route = {"gpt-image-1@openai", zu::core::sha256_hex("route")};
  zu::core::JsonObject request;
  request.insert({"prompt", std::string(700, 'p')});
  request.insert({"size", "1024x1024"});
  call.request = request;
  call.take = {1};
  // The key is worked out from the four fields set above, so it must come after them; changing one
  // later would leave the record with a key that does not match it.
  call.key = call_key(call.capability, call.route.fingerprint, call.request, call.take);
  // The entry takes its digest and size from what store_bytes returned, so the record names a file
  // the store really holds.
  call.files.insert({"image", FileEntry{picture->digest, "image/png", "a.png", {}, picture->size}});
  call.data = zu::core::JsonObject{};
  for (auto _ : state) {
    auto saved = save_call_record(store, call);
    if (!saved) return state.SkipWithError(saved.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// What knowing a reused result's files whole costs (has_stored_file): 1,000 stored files of 2 KB, and
// one of ZU_STORE_BENCH_WHOLE_MIB (300 by default), looked up with their marks in place (one status call
// each) and with their marks moved, as an edit in place moves them (each hashed, then marked again);
// beside the lookup as it was, which trusted the size alone.
struct WholeFiles {
  Store store;
  // What the store returned for each file: the digest and size that the lookups ask for. A file
  // that could not be stored is left out, so the list may be short or empty.
  std::vector<StoredFile> files;
};

const WholeFiles& thousand_files() {
  static const WholeFiles whole = [] {
    WholeFiles w{Store(bench_dir() / "whole-many", bench_locks(), bench_work()), {}};
    std::string bytes(2000, 'w');
    for (int i = 0; i < 1000; ++i) {
      // Gives each file its own digest by changing only its start. "file " and nine digits are 14
      // characters, 15 with the closing zero byte, which fits the limit of 16; file 7 begins "file
      // 000000007". The bytes after that stay 'w'.
      std::snprintf(bytes.data(), 16, "file %09d", i);
      auto stored = store_bytes(w.store, bytes);
      if (stored) w.files.push_back(*stored);
    }
    return w;
  }();
  return whole;
}

// Built once, on first use, like the thousand files, but with a single entry, so that the cost of
// hashing one large file stands apart from the cost of many lookups.
const WholeFiles& one_big_file() {
  static const WholeFiles whole = [] {
    WholeFiles w{Store(bench_dir() / "whole-big", bench_locks(), bench_work()), {}};
    const char* mib = std::getenv("ZU_STORE_BENCH_WHOLE_MIB");
    const std::uint64_t size = (mib ? std::strtoull(mib, nullptr, 10) : 300) << 20;
    const fs::path source = bench_dir() / "whole.bin";
    std::FILE* f = std::fopen(source.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 random(11);
    for (auto& c : chunk) c = static_cast<char>(random());
    // The same countdown as in big_file: the size is a whole number of MiB, so it ends exactly on
    // zero.
    for (std::uint64_t left = size; left > 0; left -= chunk.size()) {
      chunk[0] = static_cast<char>(left >> 20);
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    auto stored = store_file(w.store, source, "whole.bin");
    if (stored) w.files.push_back(*stored);
    // The lookups go by digest to the store's own path, so the source is of no more use.
    fs::remove(source);
    return w;
  }();
  return whole;
}

// Moves each file's modification time off its mark, outside the timing.
void move_marks(benchmark::State& state, const WholeFiles& whole) {
  state.PauseTiming();
  // The first entry is the access time, which UTIME_OMIT leaves alone. The second sets the
  // modification time to 1,000,000 seconds and 1 nanosecond after the epoch, in January 1970.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 1}};
  for (const StoredFile& file : whole.files) ::utimensat(AT_FDCWD, digest_path(whole.store, file.digest)->c_str(), times, 0);
  state.ResumeTiming();
}

// With `marked` false the marks are moved before every pass, not just once: a lookup that hashes a
// file marks it again, so a second pass would otherwise time the cheap path.
void known_whole(benchmark::State& state, const WholeFiles& whole, bool marked) {
  if (whole.files.empty()) return state.SkipWithError("cannot store the files");
  for (auto _ : state) {
    if (!marked) move_marks(state, whole);
    for (const StoredFile& file : whole.files)
      if (!has_stored_file(whole.store, file.digest, file.size)) return state.SkipWithError("a file is not whole");
  }
  // Counts files, not passes: 20 passes over 1,000 files are 20,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * whole.files.size()));
}

// The lookup as it was: the digest's path and a status call that took the size alone for the file.
void size_alone(benchmark::State& state, const WholeFiles& whole) {
  for (auto _ : state) {
    for (const StoredFile& file : whole.files) {
      auto path = digest_path(whole.store, file.digest);
      struct stat st;
      // The order matters: the path is used only if there is one, and `st` is filled only once
      // stat has succeeded.
      if (!path || ::stat(path->c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size)
        return state.SkipWithError("a file is missing");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * whole.files.size()));
}

// The files are built while the argument is evaluated, ahead of the timed loop. Whichever of these
// benchmarks runs first pays for it; the others reuse the same set.
void BM_WholeMarked1000(benchmark::State& state) { known_whole(state, thousand_files(), true); }
void BM_WholeUnmarked1000(benchmark::State& state) { known_whole(state, thousand_files(), false); }
void BM_SizeAlone1000(benchmark::State& state) { size_alone(state, thousand_files()); }
void BM_WholeMarkedBig(benchmark::State& state) { known_whole(state, one_big_file(), true); }
void BM_WholeUnmarkedBig(benchmark::State& state) { known_whole(state, one_big_file(), false); }
void BM_SizeAloneBig(benchmark::State& state) { size_alone(state, one_big_file()); }

// Real time is used throughout because much of the work is waiting, on a child process or on the
// disk, which this process's CPU time would miss. Passes over large files have a fixed count,
// while the short operations repeat until a minimum time is reached.
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StoreFileNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StoreFileStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawSave)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSaveWithoutFolderFlush)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteAtomic1K)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SaveCallRecord)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SizeAlone1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeMarked1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeUnmarked1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SizeAloneBig)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeMarkedBig)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeUnmarkedBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The accumulated time covers all iterations, so three that took 1.5 s are kept as 0.5 s
      // each. The key is the full name with its settings, such as
      // "BM_HashFile/iterations:3/real_time".
      seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [name, counter] : run.counters) counters_[run.benchmark_name() + "." + name] = counter.value;
    }
    // The base class still prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }
  // Looks up by prefix because the stored names carry settings after the function's name. The
  // first match in alphabetical order wins, and 0 means that no such benchmark ran, as when a
  // filter leaves it out.
  double t(const std::string& prefix) const {
    for (const auto& [name, s] : seconds_)
      if (name.rfind(prefix, 0) == 0) return s;
    return 0;
  }
  // Matches the end of the key, where the counter's name stands. A missing counter gives -1, since
  // 0 is a real measurement.
  double counter(const std::string& suffix) const {
    for (const auto& [name, v] : counters_)
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) return v;
    return -1;
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Decimal gigabytes, to suit the GB/s printed below: the default size is about 1.074, so 0.5 s
  // per pass prints as 2.147 GB/s.
  const double gib = static_cast<double>(big_size()) / 1e9;
  const double openssl = reporter.t("BM_OpensslDgst"), copy = reporter.t("BM_PlainCopy");
  // The slash keeps "BM_RawSave" from also matching BM_RawSaveWithoutFolderFlush, which starts
  // with the same letters.
  const double raw = reporter.t("BM_RawSave/"), raw_plain = reporter.t("BM_RawSaveWithoutFolderFlush");
  auto show = [](const char* what, double value, const char* goal) {
    // A benchmark that did not run has time 0, so a ratio with it on top is 0 and its line is left
    // out.
    if (value > 0) std::printf("%-58s %8.3f   %s\n", what, value, goal);
  };
  std::printf("\n");
  if (openssl > 0) {
    std::printf("%-58s %8.3f GB/s\n", "openssl dgst -sha256", gib / openssl);
    if (reporter.t("BM_Sha256sum") > 0) std::printf("%-58s %8.3f GB/s\n", "sha256sum", gib / reporter.t("BM_Sha256sum"));
    // Both read the same bytes, so the throughput ratio is the time ratio turned over: openssl at
    // 2.0 s and hash_file at 2.2 s give 0.909, which meets the goal.
    show("hash_file throughput / openssl", openssl / reporter.t("BM_HashFile"), "(>= 0.85)");
    // With openssl at 2 s and the copy at 1 s the yardstick is 5 s; a store that takes 6 s scores
    // 1.2, within the limit.
    if (copy > 0) show("store_file new / (2 x openssl + plain copy)", reporter.t("BM_StoreFileNew") / (2 * openssl + copy), "(<= 1.25)");
    show("store_file stored / openssl", reporter.t("BM_StoreFileStored") / openssl, "(<= 1.1)");
  }
  if (reporter.counter("rss_growth_kib") >= 0) std::printf("%-58s %8.0f KiB (< 1024)\n", "store_file RSS growth", reporter.counter("rss_growth_kib"));
  if (raw > 0) {
    std::printf("%-58s %8.0f /s\n", "raw save loop with folder fsync", 1 / raw);
    if (raw_plain > 0) std::printf("%-58s %8.0f /s\n", "raw save loop without folder fsync", 1 / raw_plain);
    // The raw loop's time is on top, so this compares saves per second: higher is better, and 1
    // means as fast as the bare loop.
    show("call record saves / raw loop", raw / reporter.t("BM_SaveCallRecord"), "(>= 0.8)");
    show("write_atomic 1 KB / raw loop", raw / reporter.t("BM_WriteAtomic1K"), "(>= 0.8)");
    if (raw_plain > 0) show("price of the folder fsync: raw with / raw without", raw / raw_plain, "(time ratio)");
  }
  // These are times for a whole pass, so the figures printed for 1,000 files are for all of them
  // together: 0.0015 s shows as 1.5 ms.
  const double alone_many = reporter.t("BM_SizeAlone1000"), alone_big = reporter.t("BM_SizeAloneBig");
  if (alone_many > 0) {
    std::printf("%-58s %8.3f ms\n", "1,000 files by their size alone (the lookup before)", alone_many * 1e3);
    std::printf("%-58s %8.3f ms\n", "1,000 files known whole, marks in place", reporter.t("BM_WholeMarked1000") * 1e3);
    std::printf("%-58s %8.3f ms\n", "1,000 files known whole, marks moved (hashed)", reporter.t("BM_WholeUnmarked1000") * 1e3);
    show("1,000 files marked / by their size alone", reporter.t("BM_WholeMarked1000") / alone_many, "(time ratio)");
  }
  if (alone_big > 0) {
    std::printf("%-58s %8.3f ms\n", "one big file by its size alone (the lookup before)", alone_big * 1e3);
    std::printf("%-58s %8.3f ms\n", "one big file known whole, mark in place", reporter.t("BM_WholeMarkedBig") * 1e3);
    std::printf("%-58s %8.3f ms\n", "one big file known whole, mark moved (hashed)", reporter.t("BM_WholeUnmarkedBig") * 1e3);
    show("one big file marked / by its size alone", reporter.t("BM_WholeMarkedBig") / alone_big, "(time ratio)");
  }
  std::error_code ec;
  // Entries cannot be deleted from a folder without write permission, so permissions are opened up
  // before the removal. The walk enters a folder only after the loop body has changed its mode.
  for (auto& e : fs::recursive_directory_iterator(bench_dir(), ec)) ::chmod(e.path().c_str(), 0755);
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}

// The store tests' helper process: it holds locks, claims names and stores files and records in loops,
// so that tests can race it, kill it and watch what it leaves. It reports on standard output, one line
// per event, and the holding commands end when their standard input closes (or they are killed).

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"
#include "runtime/store/records/result_record.hpp"
#include "runtime/store/store_sweep.hpp"
#include "runtime/store/work_lock.hpp"

namespace fs = std::filesystem;
using namespace zu::runtime;
using zu::core::JsonObject;
using zu::core::JsonValue;

namespace {

constexpr int kSkip = 77;

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(1, text.data(), text.size());
}

// Blocks until the test closes our standard input.
void hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

std::string outcome(const StoreResult<StoredFile>& stored) {
  return stored ? "stored " + stored->digest : "error " + stored.error().message();
}

// Rewrites the target forever, alternating two contents of different sizes.
int atomic_loop(const fs::path& target) {
  const std::string a(200 * 1024, 'a');
  const std::string b(300 * 1024 + 7, 'b');
  for (std::uint64_t i = 0;; ++i) {
    if (auto e = write_atomic(target, i % 2 ? b : a, false)) {
      say("error " + e.message());
      return 1;
    }
    if (i == 0) say("ready");
  }
}

// As nobody: write into a folder nobody may create in and rename in, but not open to flush.
int persist_nobody(const fs::path& folder) {
  if (!become_nobody()) return kSkip;
  auto e = write_atomic(folder / "target", "bytes", false);
  say(e ? "error " + zu::core::io_error_text(e) : "ok");
  return 0;
}

int hold_prune(const fs::path& root) {
  auto lock = cache_lock_table().lock_cache_for_prune(root);
  switch (lock.outcome) {
    case CachePruneLock::Outcome::Acquired: say("acquired"); break;
    case CachePruneLock::Outcome::Busy: say("busy"); return 0;
    case CachePruneLock::Outcome::Failed: say("failed " + lock.error.message()); return 0;
  }
  hold();
  return 0;
}

int store_text(const fs::path& root, const std::string& text) {
  say(outcome(store_bytes(Store(root), text)));
  return 0;
}

int store_path(const fs::path& root, const fs::path& source) {
  say(outcome(store_file(Store(root), source, source.filename().string())));
  return 0;
}

// Claims the name, makes its first work folder with a file in it, and holds both.
int claim(const fs::path& root, const std::string& name) {
  Store store(root);
  auto claimed = claim_work_path(store, name);
  if (!claimed) {
    say("refused " + claimed.error().message);
    return 0;
  }
  fs::create_directories(work_dir(root) / (name + "-1"));
  std::FILE* f = std::fopen((work_dir(root) / (name + "-1") / "partial.bin").c_str(), "w");
  if (f) std::fclose(f);
  say("claimed");
  hold();
  return 0;
}

int sweep(const fs::path& root) {
  walk_store(Store(root));
  say("swept");
  return 0;
}

// Sweeps the store over and over until told to stop.
int sweep_loop(const fs::path& root) {
  Store store(root);
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    hold();
    stop = true;
  });
  say("sweeping");
  std::uint64_t n = 0;
  while (!stop) {
    walk_store(store);
    ++n;
  }
  waiter.join();
  say("swept " + std::to_string(n));
  return 0;
}

// Claims names over stale lock files while sweeps run elsewhere, and checks after each claim that its
// lock file and work folder are still its own.
int claim_loop(const fs::path& root, const std::string& prefix) {
  Store store(root);
  const fs::path work = work_dir(root);
  fs::create_directories(work);
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    hold();
    stop = true;
  });
  say("claiming");
  std::uint64_t rounds = 0, lost = 0, refused = 0;
  for (std::uint64_t i = 0; !stop; ++i) {
    const std::string name = prefix + std::to_string(i % 3);
    const fs::path lock_path = work / (name + ".lock");
    // What a dead claimer leaves: its lock file, unlocked.
    if (int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); fd >= 0) ::close(fd);
    if (!claim_work_path(store, name)) {
      ++refused;
      continue;
    }
    const fs::path folder = work / (name + "-" + std::to_string(i));
    fs::create_directories(folder);
    int mine = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::error_code ec;
    bool intact = mine >= 0 && fs::is_directory(folder, ec);
    // The lock file must still be the one we renamed into place and hold.
    if (intact) {
      struct stat a, b;
      intact = ::fstat(mine, &a) == 0 && ::lstat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino;
    }
    if (mine >= 0) ::close(mine);
    if (!intact) ++lost;
    fs::remove_all(folder, ec);
    release_work_lock(store, name);
    ++rounds;
  }
  waiter.join();
  say("rounds " + std::to_string(rounds) + " lost " + std::to_string(lost) + " refused " + std::to_string(refused));
  return 0;
}

// Stores files and records forever, through every writer the store has, for the crash test.
int store_loop(const fs::path& root, const fs::path& scratch) {
  Store store(root);
  std::mt19937_64 random(static_cast<std::uint64_t>(::getpid()) * 7919 + 17);
  const std::string work_name = "crash-" + std::to_string(::getpid());
  fs::create_directories(scratch);
  const fs::path source = scratch / ("source-" + std::to_string(::getpid()));
  for (std::uint64_t i = 0;; ++i) {
    std::string bytes(random() % (300 * 1024), '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    auto held = store_bytes(store, bytes);
    if (!held) return say("error " + held.error().message()), 1;

    {
      std::FILE* f = std::fopen(source.c_str(), "wb");
      bytes.resize(bytes.size() / 2);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    auto copied = store_file(store, source, "source");
    if (!copied) return say("error " + copied.error().message()), 1;

    if (!claim_work_path(store, work_name)) return say("error claim"), 1;
    fs::create_directories(work_dir(root) / (work_name + "-" + std::to_string(i)) / "deep");

    ResultRecord result;
    result.identity = zu::core::sha256_hex("result " + std::to_string(random() % 64));
    result.type = "zu/test";
    result.outputs.insert({"image", StepOutput::file(FileEntry{held->digest, "image/png", "a.png", {}, held->size})});
    result.outputs.insert({"copy", StepOutput::file(FileEntry{copied->digest, "file", "b", {}, copied->size})});
    if (auto e = save_result_record(store, result); !e) return say("error " + e.error().message()), 1;

    CallRecord call;
    call.capability = "image.generate";
    call.route = {"m@p", zu::core::sha256_hex("route")};
    JsonObject request;
    request.insert({"prompt", std::to_string(random() % 64)});
    call.request = request;
    call.take = {1};
    call.key = call_key(call.capability, call.route.fingerprint, call.request, call.take);
    call.files.insert({"image", FileEntry{held->digest, "image/png", "a.png", {}, held->size}});
    call.data = JsonValue(static_cast<std::uint64_t>(i));
    if (auto e = save_call_record(store, call); !e) return say("error " + e.error().message()), 1;

    JobRecord job;
    job.key = zu::core::sha256_hex("job " + std::to_string(random() % 16));
    job.capability = "video.generate";
    job.route = call.route;
    job.request = call.request;
    job.take = {1};
    job.state = i % 2 ? JobState::Submitted : JobState::Submitting;
    if (job.state == JobState::Submitted) job.handle = JsonValue(JsonObject{{"id", std::to_string(i)}});
    if (auto e = save_job_record(store, job); !e) return say("error " + e.error().message()), 1;

    std::error_code ec;
    fs::remove_all(work_dir(root) / (work_name + "-" + std::to_string(i)), ec);
    release_work_lock(store, work_name);
    if (i == 0) say("ready");
  }
}

// As nobody: store into a store root that only root may write.
int store_as_nobody(const fs::path& root) {
  if (!become_nobody()) return kSkip;
  say(outcome(store_bytes(Store(root), "bytes nobody may store")));
  return 0;
}

int remove_tree_as_nobody(const fs::path& path) {
  if (::geteuid() == 0 && !become_nobody()) return kSkip;
  auto e = remove_tree_forced(path);
  say(e ? "error " + e.message() : "removed");
  return 0;
}

// In a private mount namespace, a 1 MiB tmpfs: a store that runs out of room, then one on a
// read-only file system. Each line names the case and what the store answered.
int tmpfs_store(const fs::path& mount_point) {
  if (::unshare(CLONE_NEWNS) != 0) return say("skip unshare: " + std::string(std::strerror(errno))), kSkip;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return say("skip private: " + std::string(std::strerror(errno))), kSkip;
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
    return say("skip mount: " + std::string(std::strerror(errno))), kSkip;
  const fs::path root = mount_point / "cache";
  Store store(root);
  // A record and a file that fit, then a file that does not.
  auto small = store_bytes(store, std::string(300 * 1024, 's'));
  say("small " + outcome(small));
  JobRecord job;
  job.key = zu::core::sha256_hex("job");
  job.capability = "video.generate";
  job.route = {"m@p", zu::core::sha256_hex("route")};
  job.request = JsonObject{};
  job.take = {1};
  auto saved = save_job_record(store, job);
  say(saved ? "job saved" : "job error " + saved.error().message());
  auto big = store_bytes(store, std::string(900 * 1024, 'b'));
  say("big " + outcome(big));
  // Rewriting the job with a note too large for what is left must fail and keep the old record.
  job.note = std::string(900 * 1024, 'n');
  auto rewritten = save_job_record(store, job);
  say(rewritten ? "rewrite saved" : "rewrite error " + rewritten.error().message());
  auto kept = read_job_record_file(store, job.key);
  say(kept && *kept && !(*kept)->note ? "old job kept" : "old job lost");
  // Every file the store holds now: nothing half-written, no temporary name.
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file(ec)) held.push_back(fs::relative(e.path(), root).string());
  std::sort(held.begin(), held.end());
  for (const auto& file : held) say("holds " + file);
  // A second, read-only tmpfs (the first cannot be remounted so while our lock file is open on it).
  const fs::path read_only = mount_point / "ro";
  fs::create_directory(read_only);
  if (::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    return say("cannot mount read-only: " + std::string(std::strerror(errno))), 1;
  say("readonly " + outcome(store_bytes(Store(read_only / "cache"), "on a read-only file system")));
  return 0;
}

using Command = int (*)(const std::vector<std::string>&);

const std::map<std::string_view, std::pair<std::size_t, Command>>& commands() {
  static const std::map<std::string_view, std::pair<std::size_t, Command>> table = {
      {"atomic-loop", {1, [](const std::vector<std::string>& a) { return atomic_loop(a[0]); }}},
      {"persist-nobody", {1, [](const std::vector<std::string>& a) { return persist_nobody(a[0]); }}},
      {"hold-prune", {1, [](const std::vector<std::string>& a) { return hold_prune(a[0]); }}},
      {"store", {2, [](const std::vector<std::string>& a) { return store_text(a[0], a[1]); }}},
      {"store-file", {2, [](const std::vector<std::string>& a) { return store_path(a[0], a[1]); }}},
      {"claim", {2, [](const std::vector<std::string>& a) { return claim(a[0], a[1]); }}},
      {"claim-loop", {2, [](const std::vector<std::string>& a) { return claim_loop(a[0], a[1]); }}},
      {"sweep", {1, [](const std::vector<std::string>& a) { return sweep(a[0]); }}},
      {"sweep-loop", {1, [](const std::vector<std::string>& a) { return sweep_loop(a[0]); }}},
      {"store-loop", {2, [](const std::vector<std::string>& a) { return store_loop(a[0], a[1]); }}},
      {"store-as-nobody", {1, [](const std::vector<std::string>& a) { return store_as_nobody(a[0]); }}},
      {"remove-tree", {1, [](const std::vector<std::string>& a) { return remove_tree_as_nobody(a[0]); }}},
      {"tmpfs-store", {1, [](const std::vector<std::string>& a) { return tmpfs_store(a[0]); }}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.size() != it->second.first) return 2;
  return it->second.second(args);
}

#pragma once
// What the store's tests share: a scratch folder removed afterwards, whole-file reads, and the helper
// executable run through the program's own spawn, spoken to over its standard streams.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/spawn.hpp"

namespace zu::testing {

namespace fs = std::filesystem;

// Gives every folder its owner's bits back so that remove_all can finish.
inline void make_tree_removable(const fs::path& root) {
  std::error_code ec;
  if (fs::is_symlink(root, ec) || !fs::is_directory(root, ec)) return;
  ::chmod(root.c_str(), 0755);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zu-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    make_tree_removable(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_store_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The helper executable, started in a process group of its own. Lines come from its standard output;
// its standard error is kept whole once it ends.
class Helper {
 public:
  static constexpr auto kPatience = std::chrono::seconds(30);

  explicit Helper(std::vector<std::string> args, bool pipe_stderr = true) {
    core::SpawnRequest request;
    request.argv.push_back(ZU_STORE_HELPER);
    for (auto& a : args) request.argv.push_back(std::move(a));
    request.stdin_mode = core::StdioMode::Pipe;
    request.stdout_mode = core::StdioMode::Pipe;
    request.stderr_mode = pipe_stderr ? core::StdioMode::Pipe : core::StdioMode::Inherit;
    auto child = core::spawn_process(request);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::move(*child);
  }
  ~Helper() {
    if (!reaped_) {
      ::kill(-child_.pid, SIGKILL);
      (void)core::wait_child(child_.pid);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return child_.pid; }

  // The next line of its standard output, or nothing when it closed the stream or time ran out.
  std::optional<std::string> line(std::chrono::milliseconds patience = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return l;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.stdout_fd.get(), buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Lines until one equal to `want`; false when the stream ends or time runs out first.
  bool wait_for(const std::string& want, std::chrono::milliseconds patience = kPatience) {
    while (auto l = line(patience))
      if (*l == want) return true;
    return false;
  }

  void say(const std::string& text) {
    std::string t = text + "\n";
    (void)!::write(child_.stdin_fd.get(), t.data(), t.size());
  }
  // Closing its standard input tells a holding helper to end.
  void close_input() { child_.stdin_fd.reset(); }

  void kill() { ::kill(-child_.pid, SIGKILL); }

  // Waits for it to end: its exit status (128 + the signal when killed).
  int wait() {
    if (reaped_) return status_;
    auto exit = core::wait_child(child_.pid);
    reaped_ = true;
    status_ = !exit ? -1 : exit->signaled ? 128 + exit->code : exit->code;
    if (child_.stderr_fd) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child_.stderr_fd.get(), buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
    }
    return status_;
  }
  const std::string& err() const { return err_; }

  // The rest of its output after it ended, lines joined by "\n".
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto l = line()) lines.push_back(*l);
    return lines;
  }

 private:
  core::ChildProcess child_;
  std::string pending_;
  std::string err_;
  bool eof_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace zu::testing

#include <condition_variable>
#include <mutex>

#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::testing {

// The notes a lock table wrote, kept for the test to read; waits are event-driven.
class NoteLog {
 public:
  runtime::NoteSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool wait_for_lines(std::size_t n, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A scratch store root with lock tables of its own, so no case sees another's locks.
struct StoreFixture {
  explicit StoreFixture(runtime::CacheWaitTimes times = {std::chrono::seconds(30), std::chrono::milliseconds(20)})
      : locks(times, notes.sink()), store(dir / "cache", locks, work) {}
  TempDir dir;
  NoteLog notes;
  runtime::CacheLockTable locks;
  runtime::WorkLockTable work;
  runtime::Store store;
  fs::path root() const { return store.root(); }
};

}  // namespace zu::testing

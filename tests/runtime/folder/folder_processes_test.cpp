// Run folders between real processes: a lock holder killed, a lock holder's child that outlives it
// without the lock, and several processes recording one folder and making dated folders at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/util/spawn.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using zu::testing::ScratchDir;

// The helper process in a group of its own; lines come from its standard output.
class Helper {
 public:
  // Both streams are pipes: input lets a test start the helper or keep it waiting, output carries
  // its reports. A failed start throws, since a constructor has no result to return.
  explicit Helper(std::vector<std::string> args) {
    core::SpawnRequest request;
    request.argv = {ZU_FOLDER_HELPER};
    for (auto& a : args) request.argv.push_back(std::move(a));
    request.stdin_mode = core::StdioMode::Pipe;
    request.stdout_mode = core::StdioMode::Pipe;
    auto child = core::spawn_process(request);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::move(*child);
  }
  // Covers tests that leave early through a failed ASSERT.
  ~Helper() { kill(); }
  pid_t pid() const { return child_.pid; }
  // One read may bring several lines or part of one, so the rest stays in pending_ for the next
  // call. Gives nothing after 30 seconds without output, at end of file or on a failed read.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return l;
      }
      pollfd p{child_.stdout_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(child_.stdout_fd.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The newline matters: the helper's getline waits for it.
  void say(std::string_view text) {
    std::string t(text);
    t += '\n';
    (void)!::write(child_.stdin_fd.get(), t.data(), t.size());
  }
  // Signals the whole process group, then waits for the helper. reaped_ keeps the destructor from
  // signalling the same number again after an explicit kill, when it may belong to another
  // process.
  void kill() {
    if (reaped_) return;
    ::kill(-child_.pid, SIGKILL);
    (void)core::wait_child(child_.pid);
    reaped_ = true;
  }

 private:
  core::ChildProcess child_;
  std::string pending_;
  bool reaped_ = false;
};

TEST(RunFolderProcesses, AKilledLockHolderGivesTheLockBack) {
  ScratchDir dir;
  fs::create_directories(dir / "run");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = lock_run_folder(dir / "run", "run");
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The forked child must never return, or it would go on running the tests as a second runner.
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = lock_run_folder(dir / "run", "run");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "another invocation is running run");
  ::kill(holder, SIGKILL);
  // SIGKILL takes effect asynchronously; once the holder is reaped, its descriptors are closed and
  // the lock can be tried again.
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(lock_run_folder(dir / "run", "run").has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(RunFolderProcesses, AChildOfTheLockHolderHoldsNoLockAndOutlivesIt) {
  ScratchDir dir;
  fs::create_directories(dir / "run");
  Helper holder({"hold-and-spawn", (dir / "run").string()});
  auto said = holder.line();
  ASSERT_TRUE(said && said->starts_with("child ")) << said.value_or("(nothing)");
  const pid_t child = std::stoi(said->substr(6));
  // The child is meant to outlive the helper, so killing the helper does not end it. This
  // destructor does, on each way out of the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(-pid, SIGKILL); }
  } reaper{child};

  // The links under /proc show resolved paths, so the lock file's path is resolved before
  // comparing.
  const fs::path lock_file = fs::canonical(dir / "run/run.lock");
  std::size_t descriptors = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(child) / "fd", ec)) {
    // A descriptor the child closes while the list is read (its start-up opening libraries) is gone.
    std::error_code gone;
    const fs::path target = fs::read_symlink(fd.path(), gone);
    if (gone) continue;
    ++descriptors;
    EXPECT_NE(target, lock_file) << fd.path();
  }
  EXPECT_FALSE(ec) << ec.message();
  // Input, output and error at least; an empty listing would otherwise pass the loop unnoticed.
  EXPECT_GE(descriptors, 3u);
  EXPECT_FALSE(lock_run_folder(dir / "run", "run").has_value());

  holder.kill();
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(child, 0), 0) << "the child ended with its parent";
  EXPECT_TRUE(lock_run_folder(dir / "run", "run").has_value());
}

TEST(RunFolderProcesses, SeveralProcessesRecordOneFolderAndMakeDatedFoldersAtOnce) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / "runs/shared");
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < kProcesses; ++i)
    helpers.push_back(std::make_unique<Helper>(std::vector<std::string>{
        "race", root.string(), (root / "runs/shared").string(), (root / "runs").string(), std::to_string(kEach)}));
  // All helpers are already started and blocked on their input, so their loops overlap.
  for (auto& h : helpers) h->say("go");
  std::set<std::string> dated;
  for (auto& h : helpers) {
    for (;;) {
      auto l = h->line();
      ASSERT_TRUE(l.has_value());
      if (*l == "done") break;
      ASSERT_TRUE(l->starts_with("dated ")) << *l;
      EXPECT_TRUE(dated.insert(l->substr(6)).second) << "two processes got " << *l;
    }
  }
  EXPECT_EQ(dated.size(), static_cast<std::size_t>(kProcesses * kEach));
  // 4 processes times 25 folders must give exactly the numbers 1 to 100, without gaps.
  for (int n = 1; n <= kProcesses * kEach; ++n)
    EXPECT_TRUE(dated.count((root / "runs/wf" / ("2025-03-14-" + std::to_string(n))).string())) << n;
  // A hundred recordings of one folder leave one entry and no temporary file.
  EXPECT_EQ(zu::testing::names_under(runs_index_path(root)),
            (std::vector<std::string>{".gitignore", run_index_entry_name("runs/shared")}));
  auto listed = list_run_index(root);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<fs::path>{root / "runs/shared"});
}

}  // namespace
}  // namespace zu::runtime

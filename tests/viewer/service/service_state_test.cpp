// The service state files on a real folder: whole compact writes at mode 0600 that leave no temporary
// file, reads that refuse links, odd kinds, oversized and half-written files, the lock and log opener,
// the lock test against holders in this process and in another one, and the control token.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "peer_process.hpp"
#include "project_fixture.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/service_state.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using testing::ProjectFolder;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned state_mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().filename().string());
  return found;
}

// Sets the umask for one scope.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

class ServiceState : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = write_local_project(folder.root(), "runs");
    ASSERT_TRUE(opened);
    dir = opened->service_dir;
  }
  ProjectFolder folder;
  fs::path dir;
};

ServiceDescriptor sample_descriptor() {
  return {8787, std::string(64, 'c'), std::string(64, 'a'), 4242, std::string(64, 'b')};
}

TEST_F(ServiceState, WritesCompactTextInMemberOrderAtMode0600) {
  Umask wide(0);  // the mode must not come from the umask
  const fs::path target = dir / kDescriptorFile;
  ASSERT_TRUE(write_service_state_file(target, service_descriptor_value(sample_descriptor())));
  EXPECT_EQ(slurp(target), R"({"port":8787,"project_id":")" + std::string(64, 'c') + R"(","instance_id":")" +
                               std::string(64, 'a') + R"(","pid":4242,"token":")" + std::string(64, 'b') + R"("})");
  EXPECT_EQ(state_mode_of(target), 0600u);

  // A second write replaces the whole file.
  ASSERT_TRUE(write_service_state_file(dir / kSettingsFile, service_settings_value(9000)));
  ASSERT_TRUE(write_service_state_file(dir / kSettingsFile, service_settings_value(81)));
  EXPECT_EQ(slurp(dir / kSettingsFile), R"({"port":81})");
  EXPECT_EQ(state_mode_of(dir / kSettingsFile), 0600u);
  EXPECT_TRUE(temp_files(dir).empty());

  auto back = read_service_state_file(target);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, service_descriptor_value(sample_descriptor()));
}

TEST_F(ServiceState, WriterRefusesWhatIsNotARegularFile) {
  const fs::path valid = dir / "elsewhere.json";
  ASSERT_TRUE(write_service_state_file(valid, service_settings_value(1)));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"link to a valid file", [&](const fs::path& p) { fs::create_symlink(valid, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "missing", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    const fs::path target = dir / kDescriptorFile;
    fs::remove_all(target);
    c.make(target);
    auto written = write_service_state_file(target, service_settings_value(2));
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().text(), kStateNotRegular) << c.name;
    EXPECT_TRUE(temp_files(dir).empty()) << c.name;
  }
  EXPECT_EQ(slurp(valid), R"({"port":1})");  // the link's target was never written
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(ServiceState, AFailedRenameLeavesNoTemporaryFile) {
  // A name too long for the file system: the look fails (and is no refusal), the temporary file beside
  // it is made and written, and the rename is what fails.
  const fs::path target = dir / ("state." + std::string(300, 'x'));
  auto written = write_service_state_file(target, service_settings_value(3));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::filename_too_long) << written.error().text();
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(ServiceState, ReaderRefusesLinksOddKindsAndBadText) {
  const fs::path target = dir / kSettingsFile;
  const fs::path valid = dir / "elsewhere.json";
  ASSERT_TRUE(write_service_state_file(valid, service_settings_value(1)));
  auto write = [&](std::string_view bytes) { ProjectFolder::write(target, bytes); };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // empty: accepted
  };
  const std::string json_error = core::parse_json(R"({"port":87)").error().message;
  const std::string trailing_error = core::parse_json("{} x").error().message;
  const Case cases[] = {
      {"link to a valid file", [&] { fs::create_symlink(valid, target); }, std::string(kInvalidStateFile)},
      {"folder", [&] { fs::create_directory(target); }, std::string(kInvalidStateFile)},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, std::string(kInvalidStateFile)},
      {"65537 bytes", [&] { write("{}" + std::string(65535, ' ')); }, std::string(kInvalidStateFile)},
      {"65536 bytes with trailing blanks", [&] { write(R"({"port":1})" + std::string(65536 - 10, ' ')); }, ""},
      {"a list", [&] { write("[]"); }, "line 1: expected a JSON object"},
      {"half written", [&] { write(R"({"port":87)"); }, json_error},
      {"something after the object", [&] { write("{} x"); }, trailing_error},
  };
  for (const Case& c : cases) {
    fs::remove_all(target);
    c.make();
    auto read = read_service_state_file(target);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(read->find("port")->as_u64(), 1u) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.error) << c.name;
    }
  }
  fs::remove_all(target);
  auto missing = read_service_state_file(target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found()) << missing.error().text();
}

TEST_F(ServiceState, OpenerCreatesPrivateFilesAppendsAndRefusesLinks) {
  Umask wide(0);
  const fs::path log = dir / kLogFile;
  {
    auto opened = open_service_state_file(log, true);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(opened->get(), "one\n", 4), 4);
  }
  EXPECT_EQ(state_mode_of(log), 0600u);
  {
    auto opened = open_service_state_file(log, true);
    ASSERT_TRUE(opened);
    ASSERT_EQ(::write(opened->get(), "two\n", 4), 4);
  }
  {
    auto opened = open_service_state_file(log, false);  // never truncates
    ASSERT_TRUE(opened);
  }
  EXPECT_EQ(slurp(log), "one\ntwo\n");

  fs::create_symlink(log, dir / kLockFile);
  auto linked = open_service_state_file(dir / kLockFile, false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kStateNotRegular);
  EXPECT_EQ(service_lock_held(dir).error().text(), kStateNotRegular);
}

// Whether an exclusive lock can be taken on the file right now (and released at once).
bool lockable(const fs::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST_F(ServiceState, LockTestSeesExclusiveHoldersOnly) {
  const fs::path lock = dir / kLockFile;
  ASSERT_FALSE(fs::exists(lock));
  auto first = service_lock_held(dir);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, ServiceLock::Free);
  EXPECT_EQ(fs::file_size(lock), 0u);  // created empty
  EXPECT_EQ(state_mode_of(lock) & 077, 0u);
  EXPECT_TRUE(lockable(lock));  // the test kept nothing

  {
    // This process's own service lock, on another open file, shows as held.
    core::UniqueFd mine(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(service_lock_held(dir).value(), ServiceLock::Held);
  }
  {
    // A test running at the same moment holds a shared lock: it is no service.
    core::UniqueFd other_test(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(other_test.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(service_lock_held(dir).value(), ServiceLock::Free);
  }
  {
    auto holder = testing::hold_lock(lock);
    EXPECT_EQ(service_lock_held(dir).value(), ServiceLock::Held);
    holder->kill();  // a killed service's lock goes with it
    EXPECT_EQ(service_lock_held(dir).value(), ServiceLock::Free);
  }

  // Many tests at once never take one another for a holder.
  std::vector<std::future<IoResult<ServiceLock>>> tests;
  for (int i = 0; i < 8; ++i) tests.push_back(std::async(std::launch::async, [&] { return service_lock_held(dir); }));
  for (auto& t : tests) EXPECT_EQ(t.get().value(), ServiceLock::Free);
  EXPECT_TRUE(lockable(lock));
}

// What stop checks before it signals a service that does not answer: that very process holds the lock.
TEST_F(ServiceState, TheLockHolderIsTheProcessThatHoldsItExclusively) {
  const fs::path lock = dir / kLockFile;
  EXPECT_FALSE(holds_service_lock(::getpid(), dir));  // no lock file yet
  ASSERT_TRUE(service_lock_held(dir));
  EXPECT_FALSE(holds_service_lock(::getpid(), dir));
  {
    core::UniqueFd mine(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(mine.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_FALSE(holds_service_lock(::getpid(), dir)) << "a shared lock is a test's, no service's";
  }
  {
    core::UniqueFd mine(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(holds_service_lock(::getpid(), dir));
  }
  auto holder = testing::hold_lock(lock);
  EXPECT_TRUE(holds_service_lock(holder->pid(), dir));
  EXPECT_FALSE(holds_service_lock(::getpid(), dir));
  EXPECT_FALSE(holds_service_lock(0, dir));
  // Another file of the folder locked is not the service's lock.
  const fs::path other = dir / kLogFile;
  ASSERT_TRUE(open_service_state_file(other, true));
  holder->kill();
  auto elsewhere = testing::hold_lock(other);
  EXPECT_FALSE(holds_service_lock(elsewhere->pid(), dir));
}

TEST_F(ServiceState, ThePageSecretIsKeptAndMadeAnewOnlyWhenItIsGone) {
  const fs::path file = dir / kPageSecretFile;
  auto missing = read_page_secret(dir);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  auto made = keep_page_secret(dir);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(state_mode_of(file), 0600u);
  EXPECT_EQ(slurp(file), R"({"secret":")" + *made + R"("})");
  EXPECT_EQ(keep_page_secret(dir).value(), *made);
  EXPECT_EQ(read_page_secret(dir).value(), *made);
  // One that does not read as a secret is replaced; one that is not a regular file is refused.
  ProjectFolder::write(file, R"({"secret":"short"})");
  EXPECT_FALSE(read_page_secret(dir));
  auto replaced = keep_page_secret(dir);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *made);
  fs::remove(file);
  fs::create_symlink(dir / kSettingsFile, file);
  EXPECT_FALSE(keep_page_secret(dir));
  fs::remove(file);
  EXPECT_NE(keep_page_secret(dir).value(), *replaced);
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST(ControlToken, SixtyFourFreshLowerCaseHexDigits) {
  auto a = new_control_token();
  auto b = new_control_token();
  ASSERT_TRUE(a && b);
  for (const std::string& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zu::viewer

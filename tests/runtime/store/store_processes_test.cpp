// The store shared by real processes: writers killed at random moments, writers racing on the same
// content, and the operating system's refusals (no room, a read-only file system, no permission).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <random>

#include "core/json/json.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"
#include "runtime/store/records/result_record.hpp"
#include "runtime/store/store_sweep.hpp"
#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Helper;
using testing::names_in;
using testing::read_file;
using testing::TempDir;

// Runs helper processes against a cache folder and judges them by what they leave on disk, the
// lines they print and their exit status. The crash case kills a writer thirty times over one
// root, then opens that root in this process, reads back every file and record, and sweeps what
// remains. The other cases start writers on one shared content or in a place that refuses the
// write, and compare their lines with exact text. A helper that cannot set up its surroundings
// ends with this status, which the refusal cases turn into a skipped test.
constexpr int kSkip = 77;

// Sets access and modification time to two hours before the real clock, past the one hour after
// which the sweep takes temporary files and work folders. A link is aged itself, not its target.
void age_by_two_hours(const fs::path& path) {
  auto when = std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - 2h).time_since_epoch());
  timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Every entry of every shard of a top folder, temporary names apart.
std::vector<fs::path> placed_in(const fs::path& top, std::vector<fs::path>& temps) {
  std::vector<fs::path> placed;
  std::error_code ec;
  // With the error code, a folder that is missing gives an empty range instead of an exception.
  // Temporary names are appended to the caller's list, so several calls can gather into one.
  for (const auto& shard : fs::directory_iterator(top, ec))
    for (const auto& e : fs::directory_iterator(shard.path(), ec))
      (is_temp_name(e.path().filename().string()) ? temps : placed).push_back(e.path());
  return placed;
}

TEST(StoreCrash, WritersKilledAnywhereLeaveWholeFilesWholeRecordsAndTemporaryNames) {
  TempDir dir;
  const fs::path root = dir / "cache";
  std::mt19937 random(std::random_device{}());
  // Every round uses the same root, so each writer after the first starts on whatever the killed
  // ones left behind.
  for (int round = 0; round < 30; ++round) {
    Helper writer({"store-loop", root.string(), (dir / "scratch").string()});
    ASSERT_TRUE(writer.wait_for("ready")) << writer.err();
    // Between 0 and 29999 microseconds, counted from the helper's "ready" line so that process
    // start-up does not use up the delay.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    writer.kill();
    // 128 + 9 = 137 shows that the signal ended the writer; one that had already finished by
    // itself would report its own exit code.
    EXPECT_EQ(writer.wait(), 128 + SIGKILL);
  }

  // The sink keeps a pointer to the log, so the log is declared before the lock table and outlives
  // it.
  testing::NoteLog notes;
  CacheLockTable locks({30s, 20ms}, notes.sink());
  WorkLockTable work;
  Store store(root, locks, work);
  std::vector<fs::path> temps;
  const auto files = placed_in(root / "files", temps);
  // Without this, a run that stored nothing would pass the loop below unchecked.
  EXPECT_FALSE(files.empty());
  for (const fs::path& file : files) {
    // A stored file is named by the SHA-256 of its bytes and sits in a shard named by the first
    // two characters, so a file cut short under its final name fails the hash comparison.
    const std::string digest = file.filename().string();
    ASSERT_TRUE(core::is_digest(digest)) << file;
    EXPECT_EQ(file.parent_path().filename(), digest.substr(0, 2));
    EXPECT_EQ(core::sha256_hex(read_file(file)), digest) << file;
    struct stat st;
    ::stat(file.c_str(), &st);
    // No write bit for owner, group or others: 0444 leaves 0, while 0644 would leave 0200.
    EXPECT_EQ(st.st_mode & 0222, 0u) << file;
  }
  std::size_t records = 0;
  for (const fs::path& file : placed_in(root / "results", temps)) {
    auto json = read_record_json(store, fs::relative(file, root).string());
    ASSERT_TRUE(json.has_value()) << file;
    auto record = read_result_record(*json);
    ASSERT_TRUE(record.has_value()) << file << ": " << record.error();
    // Looks the record up again by the identity and reads it states itself, so a readable record
    // filed where a lookup would not find it fails too.
    EXPECT_TRUE(load_result_record(store, record->identity, record->read).has_value()) << file;
    ++records;
  }
  for (const fs::path& file : placed_in(root / "calls", temps)) {
    EXPECT_TRUE(load_call_record(store, file.stem().string()).has_value()) << file;
    ++records;
  }
  std::error_code ec;
  // The jobs folder has no shards, so placed_in does not fit and temporary names are sorted out
  // here.
  for (const auto& e : fs::directory_iterator(root / "jobs", ec)) {
    if (is_temp_name(e.path().filename().string())) {
      temps.push_back(e.path());
      continue;
    }
    auto job = read_job_record_file(store, e.path().stem().string());
    // Two layers must hold: the read went without an error, and it found a record.
    EXPECT_TRUE(job.has_value() && job->has_value()) << e.path() << ": " << (job ? "" : job.error().message());
    ++records;
  }
  EXPECT_GT(records, 0u);
  for (const auto& name : names_in(root))
    EXPECT_TRUE(name == "files" || name == "results" || name == "calls" || name == "jobs" || name == "work" ||
                name == "lock")
        << name;
  for (const auto& name : names_in(root / "work")) EXPECT_NE(name.find("crash-"), std::string::npos) << name;

  // Once aged, the sweep takes every leftover: temporary files, claim markers, abandoned work.
  for (const fs::path& temp : temps) age_by_two_hours(temp);
  // Only the entry directly under work gets the old time; what lies inside keeps its own.
  for (const auto& name : names_in(root / "work")) age_by_two_hours(root / "work" / name);
  walk_store(store);
  // Here the list of temporary names is the result wanted; the placed files that the calls return
  // are dropped.
  std::vector<fs::path> after;
  placed_in(root / "files", after);
  placed_in(root / "results", after);
  placed_in(root / "calls", after);
  for (const auto& name : names_in(root / "jobs"))
    if (is_temp_name(name)) after.push_back(root / "jobs" / name);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(after.empty()) << after.size() << " temporary files left, such as " << after.front();
  EXPECT_TRUE(names_in(root / "work").empty()) << names_in(root / "work").front();
  EXPECT_TRUE(notes.lines().empty());
}

TEST(StoreSharing, FourWritersOfTheSameContentAllSucceed) {
  TempDir dir;
  const fs::path root = dir / "cache";
  std::string bytes(8 * 1024 * 1024, '\0');
  // A repeatable pattern in place of zeros: for i = 1, 2654435761 >> 13 is 324027, whose low byte
  // is 187.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::write_store_file(dir / "shared.bin", bytes);
  const std::string digest = core::sha256_hex(bytes);
  std::vector<std::unique_ptr<Helper>> writers;
  for (int i = 0; i < 4; ++i)
    writers.push_back(std::make_unique<Helper>(std::vector<std::string>{"store-file", root.string(), (dir / "shared.bin").string()}));
  // Reading starts only after all four processes are running, so that their writes can overlap.
  for (auto& w : writers) EXPECT_EQ(w->line(), "stored " + digest) << w->err();
  for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
  // Exactly one entry means that no temporary file of any of the four stayed beside the stored
  // one.
  EXPECT_EQ(names_in(root / "files" / digest.substr(0, 2)), std::vector<std::string>{digest});
  EXPECT_EQ(core::sha256_hex(read_file(root / "files" / digest.substr(0, 2) / digest)), digest);
}

TEST(StoreRefusals, APermissionRefusalIsIoAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a writer as uid 65534";
  // mkdtemp makes the folder with mode 0700; it is opened to 0755 so that the other uid can reach
  // the cache below it.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path root = dir / "cache";
  const std::string bytes = "bytes nobody may store";
  const std::string digest = core::sha256_hex(bytes);
  const fs::path shard = root / "files" / digest.substr(0, 2);
  fs::create_directories(shard);  // root's, 0755: nobody may not create the temporary file
  Helper writer({"store-as-nobody", root.string()});
  auto line = writer.line();
  // wait() is also what collects the standard error, so err() has nothing to show before this
  // call.
  int status = writer.wait();
  if (status == kSkip) GTEST_SKIP() << "cannot become uid 65534";
  EXPECT_EQ(line, "error the store's files/" + digest.substr(0, 2) + "/" + digest + ": permission denied");
  // The lock's note words the failure in full, number included.
  EXPECT_NE(writer.err().find(
                "note: the cache cannot be locked (Permission denied (os error 13)); going on without its lock"),
            std::string::npos)
      << writer.err();
  EXPECT_TRUE(names_in(shard).empty());
}

TEST(StoreRefusals, NoRoomAndAReadOnlyFileSystemAreIoAndKeepWhatWasThere) {
  TempDir dir;
  fs::create_directory(dir / "mnt");
  Helper writer({"tmpfs-store", (dir / "mnt").string()});
  // Reads until the helper closes its output, so the comparison below covers every line it
  // printed, in order.
  std::vector<std::string> lines = writer.rest();
  int status = writer.wait();
  // The helper may have printed nothing before giving up, so the last line is used as the reason
  // only if there is one.
  if (status == kSkip) GTEST_SKIP() << (lines.empty() ? "no mount namespace" : lines.back()) << writer.err();
  ASSERT_EQ(status, 0) << writer.err();
  const std::string job = core::sha256_hex("job");
  // The digests are worked out here rather than taken from the helper: 300 KiB is the size that
  // must fit, 900 KiB the one that must not.
  const std::string small = core::sha256_hex(std::string(300 * 1024, 's'));
  const std::string big = core::sha256_hex(std::string(900 * 1024, 'b'));
  const std::string after = core::sha256_hex("on a read-only file system");
  // The "holds" lines come after both failed writes, so a leftover temporary file or a lost old
  // job would change the list. The read-only step is last because nothing can be written after it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "small stored " + small,
                       "job saved",
                       "big error the store's files/" + big.substr(0, 2) + "/" + big +
                           ": No space left on device (os error 28)",
                       "rewrite error the store's jobs/" + job + ".json: No space left on device (os error 28)",
                       "old job kept",
                       "holds files/" + small.substr(0, 2) + "/" + small,
                       "holds jobs/" + job + ".json",
                       "holds lock",
                       "readonly error the store's files/" + after.substr(0, 2) + "/" + after +
                           ": Read-only file system (os error 30)",
                   }));
}

}  // namespace
}  // namespace zu::runtime

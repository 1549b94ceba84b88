// The event log between real processes: a writer appends while the test reads, and writers killed at
// any moment leave a log that the repair makes whole.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <random>
#include <thread>

#include "core/json/json.hpp"
#include "core/util/spawn.hpp"
#include "runtime/events/event_readers.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using zu::testing::ScratchDir;

// The writer process in a group of its own, killed and reaped when the test is done with it.
class Writer {
 public:
  Writer(const fs::path& log, std::uint32_t count) {
    core::SpawnRequest request;
    request.argv = {ZU_EVENTS_HELPER, "append-loop", log.string(), std::to_string(count)};
    request.stdin_mode = core::StdioMode::Pipe;
    request.stdout_mode = core::StdioMode::Pipe;
    auto child = core::spawn_process(request);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::move(*child);
  }
  ~Writer() { kill(); }
  // The next word the writer says ("ready", then "done").
  std::string says() {
    while (pending_.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) return {};
      char buf[16];
      ssize_t n = ::read(child_.stdout_fd.get(), buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string word = pending_.substr(0, pending_.find('\n'));
    pending_.erase(0, word.size() + 1);
    return word;
  }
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

std::size_t padding(std::uint64_t n) { return 40 + (n * 7919) % 400; }

// Whether the records are numbered 1, 2, 3, ... without a gap, each with its own length.
::testing::AssertionResult whole_prefix(const std::vector<JsonValue>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const JsonValue* attempt = records[i].find("attempt");
    const JsonValue* error = records[i].find("error");
    if (!attempt || !attempt->is_u64() || attempt->as_u64() != i + 1 || !error || !error->is_text() ||
        error->as_text().size() != padding(i + 1))
      return ::testing::AssertionFailure() << "record " << i << " is " << core::compact_json(records[i]);
  }
  return ::testing::AssertionSuccess();
}

TEST(EventLogProcesses, ReadsWhileAWriterAppendsSeeWholeRecordsInOrder) {
  ScratchDir dir;
  const fs::path log = dir / "events.jsonl";
  constexpr std::uint32_t kCount = 10'000;
  Writer writer(log, kCount);
  ASSERT_EQ(writer.says(), "ready");
  std::size_t last = 0;
  std::size_t reads = 0;
  std::size_t partial_reads = 0;
  while (last < kCount && reads < 10'000) {
    auto read = read_events(log);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_GE(read->size(), last);
    ASSERT_TRUE(whole_prefix(*read));
    partial_reads += read->size() < kCount;
    last = read->size();
    ++reads;
  }
  EXPECT_EQ(last, kCount);
  EXPECT_GT(partial_reads, 0u);
  EXPECT_EQ(writer.says(), "done");
}

TEST(EventLogProcesses, WritersKilledAnywhereLeaveALogTheRepairMakesWhole) {
  ScratchDir dir;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const fs::path log = dir / ("events-" + std::to_string(round) + ".jsonl");
    {
      Writer writer(log, 200'000);
      ASSERT_EQ(writer.says(), "ready");
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      writer.kill();
    }
    // A line cut off by the writer's death, as a crash in the middle of a write leaves it.
    if (round % 2 == 1) {
      std::FILE* f = std::fopen(log.c_str(), "ab");
      std::fputs(R"({"attempt":)", f);
      std::fclose(f);
    }
    auto repaired = repair_events(log);
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    ASSERT_TRUE(whole_prefix(repaired->records));
    EXPECT_FALSE(repaired->records.empty());
    if (round % 2 == 1) {
      EXPECT_TRUE(repaired->repaired);
    }
    std::string content = zu::testing::slurp(log);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    auto again = repair_events(log);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->repaired);
    EXPECT_EQ(again->records.size(), repaired->records.size());
  }
}

}  // namespace
}  // namespace zu::runtime

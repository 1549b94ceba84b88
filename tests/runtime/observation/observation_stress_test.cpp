// Observers page through a log while the run's own event log appends to it, some appends failing half
// written and cut back: every complete line is seen once, in order, and no cursor ever reads as changed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "observation_fixture.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/observation/observation.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;

// The log file, where every fifth append writes half its line and fails, so the log cuts it back.
class TearingSink final : public EventSink {
 public:
  explicit TearingSink(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  std::error_code write_all(std::string_view bytes) override {
    bool tear = ++writes_ % 5 == 0;
    std::string_view part = tear ? bytes.substr(0, bytes.size() / 2) : bytes;
    while (!part.empty()) {
      ssize_t n = ::write(fd_.get(), part.data(), part.size());
      if (n <= 0) return std::error_code(errno, std::generic_category());
      part.remove_prefix(static_cast<std::size_t>(n));
    }
    if (tear) {
      std::this_thread::yield();  // observers may meet the torn line
      return std::make_error_code(std::errc::io_error);
    }
    return {};
  }
  std::error_code flush() override { return {}; }
  std::error_code set_length(std::uint64_t length) override {
    return ::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0 ? std::error_code()
                                                                    : std::error_code(errno, std::generic_category());
  }

 private:
  core::UniqueFd fd_;
  int writes_ = 0;
};

TEST(ObservationStress, ObserversPageWhileAWriterAppends) {
  core::testing::TempTree tree;
  tree.write("run/plan.json", testing::plan_text());
  fs::path folder = tree / "run";
  EventLog log(std::make_unique<TearingSink>(folder / "events.jsonl"), 0, "0123456789abcdef", testing::kPlan);

  constexpr int kAppends = 1500;
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> written;
  std::thread writer([&] {
    for (int i = 0; i < kAppends; ++i) {
      core::JsonObject members;
      members.emplace("n", i);
      if (log.append(RunEventKind::node_started, std::move(members))) written.push_back(static_cast<std::uint64_t>(i));
    }
    done.store(true);
  });

  constexpr int kObservers = 3;
  std::vector<std::vector<std::uint64_t>> seen(kObservers);
  std::vector<std::string> failures(kObservers);
  std::vector<std::thread> observers;
  for (int o = 0; o < kObservers; ++o) {
    observers.emplace_back([&, o] {
      std::optional<std::string> cursor;
      for (;;) {
        bool finished = done.load();  // read before the batch, so the last batch sees every line
        auto batch = observe_run(folder, cursor, 1 + static_cast<std::uint64_t>(o) * 5);
        if (!batch) {
          failures[o] = batch.error().code;
          return;
        }
        for (const auto& e : batch->events) seen[o].push_back(e.find("n")->as_u64());
        cursor = batch->cursor;
        if (finished && !batch->has_more) return;
      }
    });
  }
  writer.join();
  for (auto& t : observers) t.join();
  ASSERT_EQ(written.size(), kAppends - kAppends / 5);  // the torn appends were refused and cut back
  for (int o = 0; o < kObservers; ++o) {
    EXPECT_EQ(failures[o], "") << "observer " << o;
    EXPECT_EQ(seen[o], written) << "observer " << o;
  }
  auto snapshot = snapshot_run(folder);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->events.size(), written.size());
}

}  // namespace
}  // namespace zu::runtime

#include "runtime/runner/drive/recorded_run.hpp"

#include "runtime/events/event_readers.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// Answers no question of the store and remembers being asked: a log read before the run's lock is
// taken only if none of its values named a stored file, which a prune may remove meanwhile.
class UnansweredLookup final : public StoredFileLookup {
 public:
  bool has_stored_file(std::string_view, std::uint64_t) const override {
    asked = true;
    return false;
  }
  std::expected<core::FileRef, std::string> describe_stored_file(const FileEntry&) const override {
    asked = true;
    return std::unexpected(std::string("the store is not asked ahead of the lock"));
  }
  mutable bool asked = false;
};

}  // namespace

std::shared_ptr<FolderReadAhead> FolderReadAhead::start(fs::path folder) {
  std::shared_ptr<FolderReadAhead> ahead(new FolderReadAhead(std::move(folder)));
  auto started = core::NamedThread::start("zu-read-ahead", 0, [raw = ahead.get()] { raw->read(); });
  if (!started) return nullptr;
  ahead->thread_.emplace(std::move(*started));
  return ahead;
}

FolderReadAhead::~FolderReadAhead() { wait(); }

void FolderReadAhead::read() {
  // Each file counts only if it did not change while it was read.
  const fs::path plan = plan_path(folder_);
  if (auto before = core::file_stamp(plan)) {
    RunPlanRead read = read_checked_plan(folder_);
    if (core::file_stamp(plan) == before) {
      read_.plan = std::move(read);
      plan_stamp_ = before;
    }
  }
  const fs::path events = events_path(folder_);
  const auto before = core::file_stamp(events);
  if (!before) return;
  auto lookup = std::make_unique<UnansweredLookup>();
  const UnansweredLookup& asked = *lookup;
  auto recorded = std::make_unique<RecordedRun>(std::move(lookup));
  auto whole = read_events_unrepaired(
      events, [&](core::JsonValue&& record) { recorded->fold(std::move(record)); }, RecordedRun::kRead);
  if (!whole || !*whole || asked.asked || core::file_stamp(events) != before) return;
  read_.recorded = std::move(recorded);
  events_stamp_ = before;
}

void FolderReadAhead::wait() {
  if (!thread_) return;
  thread_->join();
  thread_.reset();
}

FolderRead FolderReadAhead::take(const fs::path& folder) {
  wait();
  FolderRead out;
  if (folder != folder_) return out;
  if (read_.plan && core::file_stamp(plan_path(folder_)) == plan_stamp_) out.plan = std::move(read_.plan);
  if (read_.recorded && core::file_stamp(events_path(folder_)) == events_stamp_)
    out.recorded = std::move(read_.recorded);
  read_ = {};
  return out;
}

}  // namespace zu::runtime

/*
 * Appends run events to a log as canonical JSON lines. open_event_log wraps the file in a sink;
 * append and append_run_event both build on open_record, add the members and pass through
 * commit_record to write_record, the one place that writes lines. There the text is made outside
 * the lock, while the write, the length and the error state change under it. The length moves only
 * past a fully written line, so it is also the point a failed write is cut back to.
 */
#include "runtime/events/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/util/unique_fd.hpp"
#include "core/util/write_all.hpp"
#include "runtime/events/json_depth.hpp"

namespace zu::runtime {

namespace {

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

class FileEventSink final : public EventSink {
 public:
  explicit FileEventSink(core::UniqueFd fd) : fd_(std::move(fd)) {}

  std::error_code write_all(std::string_view bytes) override { return core::write_all(fd_.get(), bytes); }

  // This class holds no buffer of its own, so there is nothing to push out.
  std::error_code flush() override { return {}; }

  std::error_code sync_data() override {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return errno_code();
    }
    return {};
  }

  std::error_code set_length(std::uint64_t length) override {
    // A larger length would not fit off_t and could turn negative in the cast below.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return errno_code(EFBIG);
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return errno_code();
    }
    return {};
  }

 private:
  core::UniqueFd fd_;
};

std::uint64_t offset_ms_since(std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1. The steady clock keeps offsets free of
  // wall clock changes.
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

}  // namespace

EventLog::EventLog(std::unique_ptr<EventSink> sink, std::uint64_t length, std::string invocation_id, std::string plan)
    : invocation_id_(std::move(invocation_id)),
      plan_(std::move(plan)),
      started_(std::chrono::steady_clock::now()),
      started_at_(wall_now()),
      sink_(std::move(sink)),
      length_(length) {}

// The offset is taken here, not at the write, so when threads open records in one order and commit
// them in another, the lines' offsets need not rise through the log.
core::JsonObject EventLog::open_record(RunEventKind kind) const {
  core::JsonObject record;
  record.reserve(20);  // the envelope and the most members a kind has
  record.emplace("kind", core::JsonValue("zu-run-events-v1"));
  record.emplace("event", core::JsonValue(run_event_kind_name(kind)));
  record.emplace("invocation_id", core::JsonValue(invocation_id_));
  record.emplace("plan", core::JsonValue(plan_));
  record.emplace("offset_ms", core::JsonValue(offset_ms_since(started_)));
  if (kind == RunEventKind::run_started) record.emplace("started_at", core::JsonValue(rfc3339_text(started_at_)));
  return record;
}

core::Result<core::JsonValue> EventLog::append(RunEventKind kind, core::JsonObject members) {
  core::JsonObject record = open_record(kind);
  // The map's iterators lend their values const; value() hands them over.
  for (auto it = members.begin(); it != members.end(); ++it) record.insert_or_assign(it->first, std::move(it.value()));
  return commit_record(kind, std::move(record));
}

core::Result<core::JsonValue> EventLog::commit_record(RunEventKind kind, core::JsonObject record) {
  core::JsonValue built(std::move(record));
  // The writer runs before write_record returns, so borrowing `built` by reference is sound and it
  // can still be returned afterwards.
  ZU_TRY_VOID(write_record(kind, json_depth(built), [&](std::string& line) { core::write_canonical(line, built); }));
  return built;
}

core::Result<void> EventLog::write_record(RunEventKind kind, std::size_t depth,
                                          const std::function<void(std::string&)>& write) {
  const std::string_view name = run_event_kind_name(kind);

  // Measuring and writing the text need no lock: only what touches the sink and the state does. Each
  // thread keeps one line buffer, so a steady run of appends allocates nothing for its text.
  const bool too_deep = depth > kMaxRecordDepth;
  thread_local std::string line;
  if (line.capacity() > (1u << 20)) std::string().swap(line);  // one huge record keeps no buffer for good
  line.clear();
  if (!too_deep) {
    write(line);
    line += '\n';
  }

  std::lock_guard lock(mutex_);
  // Tested before the depth, so a broken log gives its own reason for every record. That failure
  // need not be noted as the first one: the append that broke the log already left one.
  if (broken_) return core::fail(core::ErrorClass::Io, *broken_);
  if (too_deep) {
    std::string text = fmt::format("the {} event holds a value nested deeper than {} levels, which the record cannot hold",
                                   name, kMaxRecordDepth);
    // Nothing has reached the sink at this point, so there is nothing to cut and `broken_` stays
    // unset.
    if (!first_append_error_) first_append_error_ = text;
    return core::fail(core::ErrorClass::Io, std::move(text));
  }
  std::error_code failure = sink_->write_all(line);
  if (!failure) failure = sink_->flush();
  if (!failure) {
    // Counted only after both write and flush succeed, and with the line feed included.
    length_ += line.size();
    return {};
  }
  std::string text = fmt::format("the {} event could not be written: {}", name, core::io_error_text(failure));
  // Takes back whatever part of the line got written: with `length_` at 1000 and 50 bytes of a
  // 200-byte line written, the log is cut to 1000 again. The message is formatted from `text`
  // here, before `text` is moved away below.
  if (std::error_code cut = sink_->set_length(length_))
    broken_ = fmt::format("{}, and the part written could not be removed: {}", text, core::io_error_text(cut));
  if (!first_append_error_) first_append_error_ = std::move(text);
  // The caller gets the bare reason; the text naming the event is kept for first_append_error.
  return core::fail(core::ErrorClass::Io, core::io_error_text(failure));
}

// The sink never changes and fdatasync needs no lock: other tasks keep appending while the disk works.
core::Result<void> EventLog::sync_data() {
  // A failure here is only returned: it neither breaks the log nor counts as an append failure.
  if (std::error_code failure = sink_->sync_data()) return core::fail(core::ErrorClass::Io, core::io_error_text(failure));
  return {};
}

std::optional<std::string> EventLog::first_append_error() const {
  std::lock_guard lock(mutex_);
  return first_append_error_;
}

std::uint64_t EventLog::length() const {
  std::lock_guard lock(mutex_);
  return length_;
}

std::expected<std::shared_ptr<EventLog>, std::error_code> open_event_log(const std::filesystem::path& path,
                                                                         std::string_view invocation_id,
                                                                         std::string_view plan) {
  int raw;
  do {
    // O_APPEND puts each write at the file's current end, so after a cut the next line follows the
    // last whole one and leaves no gap.
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno_code());
  core::UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
  auto sink = std::make_unique<FileEventSink>(std::move(fd));
  // The present size is taken as whole lines, so a torn last line must be cut before this call, or
  // the next record would be joined to it.
  return std::make_shared<EventLog>(std::move(sink), static_cast<std::uint64_t>(st.st_size), std::string(invocation_id),
                                    std::string(plan));
}

core::Result<core::JsonValue> append_run_event(EventLog& log, const RunEvent& event) {
  const RunEventKind kind = run_event_kind(event);
  core::JsonObject record = log.open_record(kind);
  put_run_event_members(record, event);
  return log.commit_record(kind, std::move(record));
}

core::Result<core::JsonValue> append_run_event(EventLog& log, RunEvent&& event) {
  // The kind is read first, since the event's parts are moved out below.
  const RunEventKind kind = run_event_kind(event);
  core::JsonObject record = log.open_record(kind);
  put_run_event_members(record, std::move(event));
  return log.commit_record(kind, std::move(record));
}

std::optional<std::string> event_log_error(const EventLog& log) { return log.first_append_error(); }

}  // namespace zu::runtime

#include "runtime/events/event_readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/json/json_members.hpp"
#include "core/json/utf8.hpp"
#include "core/util/stop_scope.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::runtime {

namespace {

std::error_code reader_errno_code(int e = errno) { return {e, std::system_category()}; }

bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

// How a walk over the lines of a log ended.
enum class LinesEnd { ended, stopped, too_long };

// Hands `line` each line of the next `size` bytes of an open file (read from its offset) that a line
// feed ends, without the line feed, until it returns false. The file is read a block at a time and
// only a line being assembled is held, so a log is never read whole; a line longer than
// kMaxEventLineBytes ends the walk, since no record is that long and a damaged file may be one line of
// gigabytes. Text after the last line feed, a line still being written, is left out.
std::expected<LinesEnd, std::error_code> walk_lines(int fd, std::uint64_t size,
                                                    const std::function<bool(std::string_view)>& line) {
  constexpr std::size_t kBlock = 256 * 1024;
  std::string buffer;
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t have = buffer.size();  // a line begun in the blocks before, without its line feed
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    buffer.resize(have + want);
    ssize_t n = ::read(fd, buffer.data() + have, want);
    if (n < 0) {
      const int e = errno;
      buffer.resize(have);
      if (e == EINTR) continue;
      return std::unexpected(reader_errno_code(e));
    }
    buffer.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    std::size_t start = 0;
    std::size_t from = have;  // the carried part holds no line feed
    for (;;) {
      std::size_t end = buffer.find('\n', from);
      if (end == std::string::npos) break;
      if (end - start > kMaxEventLineBytes) return LinesEnd::too_long;
      if (!line(std::string_view(buffer.data() + start, end - start))) return LinesEnd::stopped;
      start = from = end + 1;
    }
    if (buffer.size() - start > kMaxEventLineBytes) return LinesEnd::too_long;
    buffer.erase(0, start);
  }
  return LinesEnd::ended;
}

std::expected<core::UniqueFd, std::error_code> open_read(const std::filesystem::path& path, int extra_flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(reader_errno_code());
  return core::UniqueFd(fd);
}

// One line as a record: UTF-8 text holding exactly one JSON object; with `kept`, only those members.
std::optional<core::JsonValue> parse_record(
    std::string_view line, std::optional<std::span<const std::string_view>> kept = std::nullopt) {
  if (!core::is_utf8(line)) return std::nullopt;
  auto parsed = kept ? core::parse_json_members(line, *kept) : core::parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Whether a line may be a record whose `event` is one of `events`: a text member can only hold such a
// name if its bytes, or an escape, are in the line.
bool may_hold_event(std::string_view line, std::span<const std::string_view> events) {
  if (line.find('\\') != std::string_view::npos) return true;
  for (std::string_view event : events)
    if (line.find(event) != std::string_view::npos) return true;
  return false;
}

// The lenient reading of a log, line by line: with `events`, only the records that may be one of those
// events are built and handed over; every line is checked all the same, since the first that is not a
// record ends the log (the call answers false there).
class LenientLines {
 public:
  LenientLines(std::optional<std::span<const std::string_view>> kept,
               const std::function<void(core::JsonValue&&)>& take, std::span<const std::string_view> events)
      : kept_(kept), take_(take), events_(events) {}

  bool operator()(std::string_view line) {
    static constexpr std::span<const std::string_view> kNoMembers;
    ++number;
    if (is_blank_line(line)) return true;
    if (core::stop_requested()) return false;
    if (!events_.empty() && !may_hold_event(line, events_)) {
      if (parse_record(line, kNoMembers)) return true;
      refused = number;
      return false;
    }
    auto record = parse_record(line, kept_);
    if (!record) {
      refused = number;
      return false;
    }
    take_(std::move(*record));
    ++handed;
    return true;
  }

  std::size_t handed = 0;
  std::size_t number = 0;   // lines seen, blank ones included
  std::size_t refused = 0;  // the line that is not a record, counted from 1; 0 when none was

 private:
  std::optional<std::span<const std::string_view>> kept_;
  const std::function<void(core::JsonValue&&)>& take_;
  std::span<const std::string_view> events_;
};

std::size_t read_records(std::string_view text, std::optional<std::span<const std::string_view>> kept,
                         const std::function<void(core::JsonValue&&)>& take,
                         std::span<const std::string_view> events = {}, std::size_t* refused_line = nullptr) {
  LenientLines lines(kept, take, events);
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos || !lines(text.substr(at, end - at))) break;
    at = end + 1;
  }
  if (refused_line) *refused_line = lines.refused;
  return lines.handed;
}

const std::string* text_member(const core::JsonValue& record, std::string_view name) {
  const core::JsonValue* v = record.find(name);
  return v && v->is_text() ? &v->as_text() : nullptr;
}

// The size of the open file and the size of its part up to its last line feed (0 when it has none),
// found from the end without reading the whole file.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::error_code> complete_lines_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(reader_errno_code());
  // Reading a folder fails whatever size it shows.
  if (S_ISDIR(st.st_mode)) return std::unexpected(reader_errno_code(EISDIR));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  char block[4096];
  std::uint64_t end = size;
  while (end > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof block));
    ssize_t n = ::pread(fd, block, want, static_cast<off_t>(end - want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(reader_errno_code());
    }
    if (static_cast<std::size_t>(n) != want)
      return std::unexpected(std::make_error_code(std::errc::io_error));
    for (std::size_t i = want; i > 0; --i)
      if (block[i - 1] == '\n') return std::pair{end - want + i, size};
    end -= want;
  }
  return std::pair{std::uint64_t{0}, size};
}

std::unexpected<std::string> read_failure(std::error_code e) {
  return std::unexpected(fmt::format("cannot read events.jsonl: {}", core::io_error_text(e)));
}

// Hands over the records of the first `length` bytes, which end in a line feed, as repair_events
// words their refusals; the file is read from its start.
std::expected<void, std::string> take_lines(int fd, std::uint64_t length,
                                            const std::function<void(core::JsonValue&&)>& take,
                                            std::optional<std::span<const std::string_view>> kept) {
  std::size_t number = 0;
  bool refused = false;
  auto walked = walk_lines(fd, length, [&](std::string_view line) {
    ++number;
    if (is_blank_line(line)) return true;
    auto record = parse_record(line, kept);
    if (!record) return !(refused = true);
    take(std::move(*record));
    return true;
  });
  if (!walked) return read_failure(walked.error());
  if (refused || *walked == LinesEnd::too_long)
    return std::unexpected(fmt::format("events.jsonl line {} is not an event", refused ? number : number + 1));
  return {};
}

}  // namespace

std::expected<RepairedEvents, std::string> repair_events(const std::filesystem::path& path) {
  RepairedEvents out;
  auto repaired =
      repair_events(path, [&](core::JsonValue&& record) { out.records.push_back(std::move(record)); });
  if (!repaired) return std::unexpected(std::move(repaired).error());
  out.repaired = *repaired;
  return out;
}

namespace {

enum class LogRead { absent, whole, cut, torn };

// The reading of repair_events; a torn last line is cut off with `cut_torn`, else the log is left
// unread.
std::expected<LogRead, std::string> read_log(const std::filesystem::path& path,
                                             const std::function<void(core::JsonValue&&)>& take,
                                             std::optional<std::span<const std::string_view>> kept, bool cut_torn) {
  // Opened without blocking and read only as a regular file: a FIFO put in its place is refused at
  // once instead of waiting for a writer that never comes.
  auto fd = open_read(path, O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return LogRead::absent;
    // A link in its place is no more the run's log than a pipe is.
    if (fd.error() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(std::string("cannot read events.jsonl: not a file"));
    return read_failure(fd.error());
  }
  if (struct stat st; ::fstat(fd->get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("cannot read events.jsonl: not a file"));
  auto cut = complete_lines_size(fd->get());
  if (!cut) return read_failure(cut.error());
  LogRead read = LogRead::whole;
  if (cut->first != cut->second) {
    if (!cut_torn) return LogRead::torn;
    int w;
    do {
      w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (w < 0 && errno == EINTR);
    if (w < 0)
      return std::unexpected(
          fmt::format("cannot repair events.jsonl: {}", core::io_error_text(reader_errno_code())));
    core::UniqueFd writer(w);
    while (::ftruncate(writer.get(), static_cast<off_t>(cut->first)) != 0) {
      if (errno != EINTR)
        return std::unexpected(
            fmt::format("cannot repair events.jsonl: {}", core::io_error_text(reader_errno_code())));
    }
    read = LogRead::cut;
  }
  if (auto taken = take_lines(fd->get(), cut->first, take, kept); !taken) return std::unexpected(std::move(taken).error());
  return read;
}

}  // namespace

std::expected<bool, std::string> repair_events(const std::filesystem::path& path,
                                               const std::function<void(core::JsonValue&&)>& take,
                                               std::optional<std::span<const std::string_view>> kept) {
  auto read = read_log(path, take, kept, true);
  if (!read) return std::unexpected(std::move(read).error());
  return *read == LogRead::cut;
}

std::expected<bool, std::string> read_events_unrepaired(const std::filesystem::path& path,
                                                        const std::function<void(core::JsonValue&&)>& take,
                                                        std::span<const std::string_view> kept) {
  auto read = read_log(path, take, kept, false);
  if (!read) return std::unexpected(std::move(read).error());
  return *read == LogRead::whole;
}

std::expected<std::vector<core::JsonValue>, std::error_code> read_events(const std::filesystem::path& path) {
  std::vector<core::JsonValue> records;
  auto read = read_events_each(path, std::nullopt,
                               [&](core::JsonValue&& record) { records.push_back(std::move(record)); });
  if (!read) return std::unexpected(read.error());
  return records;
}

std::expected<std::size_t, std::error_code> read_events_each(
    const std::filesystem::path& path, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take) {
  auto fd = open_read(path, 0);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(fd.error());
  }
  return read_events_each(fd->get(), kept, take);
}

std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(reader_errno_code());
  return read_events_each(fd, static_cast<std::uint64_t>(st.st_size), kept, take);
}

std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take) {
  return read_events_each(fd, size, kept, {}, take);
}

std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    std::span<const std::string_view> events, const std::function<void(core::JsonValue&&)>& take) {
  // A writer may append while this reads: only what was there when the file was opened counts.
  LenientLines lines(kept, take, events);
  auto walked = walk_lines(fd, size, std::ref(lines));
  if (!walked) return std::unexpected(walked.error());
  return lines.handed;
}

std::expected<EventsRead, std::error_code> read_events_checked(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    const std::function<void(core::JsonValue&&)>& take) {
  LenientLines lines(kept, take, {});
  auto walked = walk_lines(fd, size, std::ref(lines));
  if (!walked) return std::unexpected(walked.error());
  return EventsRead{lines.handed, *walked != LinesEnd::ended};
}

std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    std::span<const std::string_view> events, const std::function<void(core::JsonValue&&)>& take,
    std::size_t& refused_line) {
  LenientLines lines(kept, take, events);
  auto walked = walk_lines(fd, size, std::ref(lines));
  if (!walked) return std::unexpected(walked.error());
  // A line past the longest a record may be is no record either.
  refused_line = *walked == LinesEnd::too_long ? lines.number + 1 : lines.refused;
  return lines.handed;
}

std::expected<std::vector<core::JsonValue>, std::string> read_events_strictly(
    const std::filesystem::path& path) {
  auto fd = open_read(path, 0);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return std::vector<core::JsonValue>{};
    return std::unexpected(core::io_error_text(fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::io_error_text(reader_errno_code()));
  std::vector<core::JsonValue> records;
  std::size_t number = 0;
  bool refused = false;
  auto walked = walk_lines(fd->get(), static_cast<std::uint64_t>(st.st_size), [&](std::string_view line) {
    ++number;
    if (is_blank_line(line)) return true;
    auto record = parse_record(line);
    if (!record) return !(refused = true);
    records.push_back(std::move(*record));
    return true;
  });
  if (!walked) return std::unexpected(core::io_error_text(walked.error()));
  if (refused || *walked == LinesEnd::too_long)
    return std::unexpected(fmt::format("line {} is not an event", refused ? number : number + 1));
  return records;
}

std::vector<core::JsonValue> read_event_bytes(std::string_view text) {
  std::vector<core::JsonValue> records;
  read_event_bytes(text, [&](core::JsonValue&& record) { records.push_back(std::move(record)); });
  return records;
}

std::size_t read_event_bytes(std::string_view text, const std::function<void(core::JsonValue&&)>& take) {
  return read_records(text, std::nullopt, take);
}

std::size_t read_event_members(std::string_view text, std::span<const std::string_view> kept,
                               const std::function<void(core::JsonValue&&)>& take) {
  return read_records(text, kept, take);
}

RunStartedInfo run_started_info(const std::vector<core::JsonValue>& records, WallTime fallback) {
  for (const core::JsonValue& record : records) {
    const std::string* event = text_member(record, "event");
    if (event && *event == "run_started") return run_started_info_of(record, fallback);
  }
  RunStartedInfo info;
  info.created_at = rfc3339_text(fallback);
  return info;
}

RunStartedInfo run_started_info_of(const core::JsonValue& record, WallTime fallback) {
  RunStartedInfo info;
  if (const std::string* name = text_member(record, "name")) info.name = *name;
  if (const std::string* created = text_member(record, "created_at")) {
    if (auto when = parse_rfc3339(*created)) {
      info.created_at = rfc3339_text(*when);
      return info;
    }
  }
  info.created_at = rfc3339_text(fallback);
  return info;
}

void fold_control_event(ControlView& view, const std::vector<core::JsonValue>& records) {
  for (const core::JsonValue& record : records) {
    const std::string* invocation = text_member(record, "invocation_id");
    bool matches = view.target_invocation_id ? invocation && *invocation == *view.target_invocation_id : !invocation;
    if (!matches) continue;
    const std::string* event = text_member(record, "event");
    if (!event) continue;
    if (*event == "run_finished") {
      const core::JsonValue* ok = record.find("ok");
      view.recorded_state = ok && ok->is_bool() && ok->as_bool() ? "succeeded" : "failed";
      view.terminal_record = record;
    } else if (*event == "run_cancelled") {
      view.recorded_state = "cancelled";
      view.terminal_record = record;
    } else if (*event == "cancel_requested") {
      view.cancel_requested = true;
    }
  }
}

}  // namespace zu::runtime

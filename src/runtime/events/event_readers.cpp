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

// Reads at most `size` bytes, the size the file had when the caller looked, from an open file.
std::expected<std::string, std::error_code> read_fd(int fd, std::uint64_t size) {
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(reader_errno_code());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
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

// With `events`, only the records that may be one of those events are built and handed over; every
// line is checked all the same, since the first that is not a record ends the log.
std::size_t read_records(std::string_view text, std::optional<std::span<const std::string_view>> kept,
                         const std::function<void(core::JsonValue&&)>& take,
                         std::span<const std::string_view> events = {}, std::size_t* refused_line = nullptr) {
  static constexpr std::span<const std::string_view> kNoMembers;
  std::size_t handed = 0;
  std::size_t last = text.rfind('\n');
  if (last == std::string_view::npos) return handed;
  text = text.substr(0, last + 1);
  std::size_t at = 0;
  std::size_t number = 0;
  const auto refuse = [&] {
    if (refused_line) *refused_line = number;
  };
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (is_blank_line(line)) continue;
    if (core::stop_requested()) break;
    if (!events.empty() && !may_hold_event(line, events)) {
      if (!parse_record(line, kNoMembers)) {
        refuse();
        break;
      }
      continue;
    }
    auto record = parse_record(line, kept);
    if (!record) {
      refuse();
      break;
    }
    take(std::move(*record));
    ++handed;
  }
  return handed;
}

const std::string* text_member(const core::JsonValue& record, std::string_view name) {
  const core::JsonValue* v = record.find(name);
  return v && v->is_text() ? &v->as_text() : nullptr;
}

// Every line of text that ends with a line feed, or the number of the first that is not a record
// (counted from 1, blank lines included).
std::expected<std::vector<core::JsonValue>, std::size_t> parse_event_lines(std::string_view text) {
  std::vector<core::JsonValue> records;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    ++number;
    at = end + 1;
    if (is_blank_line(line)) continue;
    auto record = parse_record(line);
    if (!record) return std::unexpected(number);
    records.push_back(std::move(*record));
  }
  return records;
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
// words their refusals.
std::expected<void, std::string> take_lines(int fd, std::uint64_t length,
                                            const std::function<void(core::JsonValue&&)>& take,
                                            std::optional<std::span<const std::string_view>> kept) {
  // The lines are read a block at a time; a line longer than a block is carried over whole.
  constexpr std::size_t kBlock = 256 * 1024;
  std::string buffer;
  std::size_t number = 0;
  std::uint64_t left = length;
  std::size_t start = 0;  // where the first unread line of the buffer begins
  while (left > 0 || start < buffer.size()) {
    if (left > 0) {
      buffer.erase(0, start);
      start = 0;
      std::size_t have = buffer.size();
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
      buffer.resize(have + want);
      ssize_t n = ::pread(fd, buffer.data() + have, want, static_cast<off_t>(length - left));
      if (n < 0 && errno == EINTR) {
        buffer.resize(have);
        continue;
      }
      if (n <= 0)
        return read_failure(n < 0 ? reader_errno_code() : std::make_error_code(std::errc::io_error));
      buffer.resize(have + static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    for (;;) {
      std::size_t end = buffer.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(buffer.data() + start, end - start);
      start = end + 1;
      ++number;
      if (is_blank_line(line)) continue;
      auto record = parse_record(line, kept);
      if (!record) return std::unexpected(fmt::format("events.jsonl line {} is not an event", number));
      take(std::move(*record));
    }
    if (left == 0) break;  // the cut leaves no text after the last line feed
  }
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
  auto fd = open_read(path, O_NOFOLLOW);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return LogRead::absent;
    return read_failure(fd.error());
  }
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
  auto content = read_fd(fd, size);
  if (!content) return std::unexpected(content.error());
  return read_records(*content, kept, take, events);
}

std::expected<std::size_t, std::error_code> read_events_each(
    int fd, std::uint64_t size, std::optional<std::span<const std::string_view>> kept,
    std::span<const std::string_view> events, const std::function<void(core::JsonValue&&)>& take,
    std::size_t& refused_line) {
  refused_line = 0;
  auto content = read_fd(fd, size);
  if (!content) return std::unexpected(content.error());
  return read_records(*content, kept, take, events, &refused_line);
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
  auto content = read_fd(fd->get(), static_cast<std::uint64_t>(st.st_size));
  if (!content) return std::unexpected(core::io_error_text(content.error()));
  std::string_view text = *content;
  text = text.substr(0, text.rfind('\n') + 1);  // npos + 1 is 0: no line has ended yet
  auto records = parse_event_lines(text);
  if (!records) return std::unexpected(fmt::format("line {} is not an event", records.error()));
  return std::move(*records);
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

std::size_t count_complete_lines(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return count;
    if (!is_blank_line(text.substr(at, end - at))) ++count;
    at = end + 1;
  }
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

#include "runtime/control/control_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

std::unexpected<ControlFailure> invalid(std::string message) {
  return std::unexpected(ControlFailure{"invalid_target", std::move(message)});
}

const std::string* text_member(const core::JsonValue& v, std::string_view name) {
  const core::JsonValue* m = v.find(name);
  return m && m->is_text() ? &m->as_text() : nullptr;
}

bool is_invocation_id(const std::string& id) { return id.size() == 16 && core::is_lower_hex(id); }

void fold_view(FolderControlView& view, const std::vector<core::JsonValue>& events) {
  fold_control_event(view.fold, events);
}

}  // namespace

std::expected<std::string, ControlFailure> read_run_evidence(const fs::path& path, std::size_t limit, bool may_be_missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && may_be_missing) return std::string();
    return invalid("the selected run evidence cannot be read");
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return invalid("the selected run evidence is not a bounded regular file");
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return invalid("the selected run evidence cannot be read");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return invalid("the selected run evidence cannot be read");
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
    return invalid("the selected run evidence is not a bounded regular file");
  // Sized for what the look found, grown only as far as the limit and one byte.
  std::string bytes;
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(opened.st_size), limit) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid("the selected run evidence cannot be read");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return invalid("the selected run evidence exceeds its read limit");
  bytes.resize(got);
  return bytes;
}

namespace {

constexpr std::size_t kBackwardChunk = 1u << 20;

bool is_control_event_name(std::string_view event) {
  return event == "run_started" || event == "run_finished" || event == "run_cancelled" ||
         event == "cancel_requested";
}

// Whether a line can hold a control event at all: its `event` text is written out in the line.
bool may_be_control_event(std::string_view line) {
  return line.find("\"run_") != std::string_view::npos ||
         line.find("\"cancel_requested\"") != std::string_view::npos;
}

// Reads exactly `size` bytes at `offset`, or fails.
bool read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::unexpected<ControlFailure> unreadable_evidence() {
  return invalid("the selected run evidence cannot be read");
}

// One whole line (line feed included) checked as a run event of this plan.
std::expected<core::JsonValue, ControlFailure> checked_event(std::string_view line, std::string_view plan) {
  auto parsed =
      core::is_utf8(line) ? core::parse_json(line) : std::unexpected(core::JsonError{"invalid_json", {}});
  if (!parsed || !parsed->is_object()) return invalid("the selected run has unreadable events");
  const std::string* kind = text_member(*parsed, "kind");
  if (!kind || *kind != "zu-run-events-v1")
    return std::unexpected(ControlFailure{"unsupported_version", "the run event version is unsupported"});
  const std::string* event_plan = text_member(*parsed, "plan");
  const std::string* invocation = text_member(*parsed, "invocation_id");
  const core::JsonValue* offset = parsed->find("offset_ms");
  const std::string* event = text_member(*parsed, "event");
  if (!event_plan || *event_plan != plan || !invocation || !is_invocation_id(*invocation) || !offset ||
      !offset->is_u64() || !event || event->empty())
    return invalid("the selected run event envelope is invalid");
  return std::move(*parsed);
}

// The end of the last complete line in [low, size), or `low` when there is none; the piece after it
// is a line still being written.
std::expected<std::uint64_t, ControlFailure> complete_end(int fd, std::uint64_t low, std::uint64_t size) {
  std::string chunk;
  for (std::uint64_t high = size; high > low;) {
    std::uint64_t from = high - std::min<std::uint64_t>(kBackwardChunk, high - low);
    chunk.resize(static_cast<std::size_t>(high - from));
    if (!read_at(fd, chunk.data(), chunk.size(), from)) return unreadable_evidence();
    if (std::size_t at = chunk.rfind('\n'); at != std::string::npos) return from + at + 1;
    high = from;
  }
  return low;
}

// Walks the complete lines of [low, high) from the last to the first; `take` sees each line with its
// offset and returns false to stop.
template <typename Take>
std::expected<void, ControlFailure> each_line_backwards(int fd, std::uint64_t low, std::uint64_t high,
                                                        Take take) {
  std::string data;   // a chunk and, after it, the start of the line that the previous chunk cut
  std::string carry;  // that start, kept between chunks
  while (high > low) {
    std::uint64_t from = high - std::min<std::uint64_t>(kBackwardChunk, high - low);
    data.resize(static_cast<std::size_t>(high - from));
    if (!read_at(fd, data.data(), data.size(), from)) return unreadable_evidence();
    data += carry;
    std::string_view rest = data;
    // Lines end at their line feed; the last byte of `rest` always ends one.
    while (!rest.empty()) {
      std::size_t before = rest.size() > 1 ? rest.rfind('\n', rest.size() - 2) : std::string_view::npos;
      if (before == std::string_view::npos && from > low) break;  // the line begins in an earlier chunk
      std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
      std::string_view line = rest.substr(begin);
      if (line.size() > kEventLineLimit) return invalid("a run event exceeds the bounded read limit");
      auto go_on = take(line, from + begin);
      if (!go_on) return std::unexpected(go_on.error());
      if (!*go_on) return {};
      rest = rest.substr(0, begin);
    }
    if (rest.size() > kEventLineLimit) return invalid("a run event exceeds the bounded read limit");
    carry.assign(rest);
    high = from;
  }
  return {};
}

// The control events of the log from the `run_started` of `invocation` (without one, the last
// `run_started`) to its last complete line, or of everything after `after` when that still marks the
// end of a complete line of the same file; a missing log has none.
std::expected<ControlEvents, ControlFailure> read_control_events(const fs::path& canonical,
                                                                 std::string_view plan,
                                                                 const std::optional<std::string>& invocation,
                                                                 const EventsReadMark& after = {}) {
  const fs::path path = canonical / "events.jsonl";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ControlEvents{};
    return unreadable_evidence();
  }
  if (!S_ISREG(st.st_mode)) return invalid("the selected run evidence is not a bounded regular file");
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return unreadable_evidence();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unreadable_evidence();
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
    return invalid("the selected run evidence is not a bounded regular file");
  const auto size = static_cast<std::uint64_t>(opened.st_size);

  // An append-only log read before is read on from where that read ended.
  std::uint64_t low = 0;
  if (after.end > 0 && after.device == opened.st_dev && after.inode == opened.st_ino && after.end <= size) {
    char last = 0;
    if (!read_at(fd.get(), &last, 1, after.end - 1)) return unreadable_evidence();
    if (last == '\n') low = after.end;
  }
  auto high = complete_end(fd.get(), low, size);
  if (!high) return std::unexpected(high.error());

  ControlEvents found;
  found.read = EventsReadMark{static_cast<std::uint64_t>(opened.st_dev),
                              static_cast<std::uint64_t>(opened.st_ino), *high};
  const std::uint64_t checked_from = *high > kEventsCheckedTail ? *high - kEventsCheckedTail : 0;
  bool first_record_checked = false;
  auto walked = each_line_backwards(
      fd.get(), low, *high,
      [&](std::string_view line, std::uint64_t at) -> std::expected<bool, ControlFailure> {
        if (at > 0 && at + line.size() <= checked_from && !may_be_control_event(line)) return true;
        auto event = checked_event(line, plan);
        if (!event) return std::unexpected(event.error());
        first_record_checked = at == 0;
        const std::string& name = *text_member(*event, "event");
        if (!is_control_event_name(name)) return true;
        if (found.events.size() == kControlEventLimit)
          return invalid("the selected run exceeds the bounded invocation history limit");
        bool start_of_invocation =
            name == "run_started" && (!invocation || *text_member(*event, "invocation_id") == *invocation);
        found.events.push_back(std::move(*event));
        return !start_of_invocation;
      });
  if (!walked) return std::unexpected(walked.error());
  std::reverse(found.events.begin(), found.events.end());

  // The first record says whose log this is, however far back the walk had to go.
  if (low == 0 && *high > 0 && !first_record_checked) {
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(*high, kEventLineLimit)), '\0');
    if (!read_at(fd.get(), head.data(), head.size(), 0)) return unreadable_evidence();
    std::size_t newline = head.find('\n');
    if (newline == std::string::npos) return invalid("a run event exceeds the bounded read limit");
    auto event = checked_event(std::string_view(head).substr(0, newline + 1), plan);
    if (!event) return std::unexpected(event.error());
  }
  return found;
}

}  // namespace

std::expected<FolderControlView, ControlFailure> read_control_view(const fs::path& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return invalid("the selected run folder cannot be read");
  FolderControlView view;
  view.canonical_folder = real.get();
  auto plan_bytes = read_run_evidence(view.canonical_folder / "plan.json", kPlanReadLimit, false);
  if (!plan_bytes) return std::unexpected(plan_bytes.error());
  auto plan = core::is_utf8(*plan_bytes) ? core::parse_json(*plan_bytes)
                                         : std::unexpected(core::JsonError{"invalid_json", {}});
  if (!plan || !plan->is_object()) return invalid("the selected run has no readable plan");
  const std::string* kind = text_member(*plan, "kind");
  if (!kind || *kind != "zu-graph-v1")
    return std::unexpected(ControlFailure{"unsupported_version", "the selected folder does not hold a supported ZU run plan"});
  const std::string* digest = text_member(*plan, "plan");
  if (!digest || !core::is_digest(*digest)) return invalid("the selected run has no valid plan identity");
  view.plan = *digest;
  auto events = read_control_events(view.canonical_folder, view.plan, std::nullopt);
  if (!events) return std::unexpected(events.error());
  for (const core::JsonValue& e : events->events)
    if (*text_member(e, "event") == "run_started") view.fold.target_invocation_id = *text_member(e, "invocation_id");
  view.fold.recorded_state = view.fold.target_invocation_id ? "unfinished" : "planned";
  view.folder_digest = core::sha256_hex(view.canonical_folder.native());
  if (view.fold.target_invocation_id) fold_view(view, events->events);
  view.read = events->read;
  return view;
}

bool refresh_control_view(FolderControlView& view) {
  // Only what was appended since is read; folding it onto the view is folding the whole again.
  auto events =
      read_control_events(view.canonical_folder, view.plan, view.fold.target_invocation_id, view.read);
  if (!events) return false;
  if (view.fold.target_invocation_id) fold_view(view, events->events);
  view.read = events->read;
  return true;
}

}  // namespace zu::runtime

#include "runtime/control/control_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<std::vector<core::JsonValue>, ControlFailure> read_control_events(const fs::path& canonical,
                                                                                std::string_view plan) {
  auto bytes = read_run_evidence(canonical / "events.jsonl", kEventsReadLimit, true);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<core::JsonValue> kept;
  std::string_view rest = *bytes;
  for (std::size_t newline; (newline = rest.find('\n')) != std::string_view::npos;) {
    std::string_view line = rest.substr(0, newline + 1);
    rest.remove_prefix(newline + 1);
    if (line.size() > kEventLineLimit) return invalid("a run event exceeds the bounded read limit");
    auto parsed = core::is_utf8(line) ? core::parse_json(line) : std::unexpected(core::JsonError{"invalid_json", {}});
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
    if (*event == "run_started" || *event == "run_finished" || *event == "run_cancelled" || *event == "cancel_requested") {
      if (kept.size() == kControlEventLimit) return invalid("the selected run exceeds the bounded invocation history limit");
      kept.push_back(std::move(*parsed));
    }
  }
  return kept;
}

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
  auto events = read_control_events(view.canonical_folder, view.plan);
  if (!events) return std::unexpected(events.error());
  for (const core::JsonValue& e : *events)
    if (*text_member(e, "event") == "run_started") view.fold.target_invocation_id = *text_member(e, "invocation_id");
  view.fold.recorded_state = view.fold.target_invocation_id ? "unfinished" : "planned";
  view.folder_digest = core::sha256_hex(view.canonical_folder.native());
  if (view.fold.target_invocation_id) fold_view(view, *events);
  return view;
}

bool refresh_control_view(FolderControlView& view) {
  auto events = read_control_events(view.canonical_folder, view.plan);
  if (!events) return false;
  if (view.fold.target_invocation_id) fold_view(view, *events);
  return true;
}

}  // namespace zu::runtime

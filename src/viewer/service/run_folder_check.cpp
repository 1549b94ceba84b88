/*
 * Decides whether a folder holds a run by checking its place, then plan.json, then the first line
 * of events.jsonl, and stops at the first refusal. Only when plan and event agree are the shown
 * facts collected and the two digested into the identity. verify_run_folder drives these steps and
 * the small plan readers serve it, while is_run_folder_place answers the place question alone
 * without opening either file. Nothing in the folder is changed.
 */
#include "viewer/service/run_folder_check.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/utf8.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/observation/plan_file.hpp"
#include "runtime/events/time_text.hpp"
#include "viewer/lib/viewer_router.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/read/run_file.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

// Covers the ASCII controls, DEL and the range U+0080 to U+009F, which UTF-8 writes as C2 80 to C2
// 9F. So C2 85 is found, while C2 A0, the no-break space, passes.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// In first-line mode the result ends in a newline only if the whole line, newline included, fits
// the limit. At the end of the file, or past the limit, the text comes back without one and no
// error is raised, so the caller must look at the last byte. The descriptor may have been read
// beyond the line, so it cannot be used to go on with the second.
IoResult<std::string> read_limited(int fd, std::size_t limit, bool first_line) {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os_errno(errno));
    }
    if (n == 0) return text;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    if (first_line) {
      auto lf = piece.find('\n');
      if (lf != std::string_view::npos) {
        piece = piece.substr(0, lf + 1);
        // A line of exactly `limit` bytes with its newline still passes. One byte more returns the
        // earlier pieces, none of which holds a newline.
        if (text.size() + piece.size() > limit) return text;
        text.append(piece);
        return text;
      }
    }
    if (text.size() + piece.size() > limit) {
      // The text never grows past the limit, so this subtraction cannot wrap around.
      text.append(piece.substr(0, limit - text.size()));
      return text;
    }
    text.append(piece);
  }
}

}  // namespace

// A title that is present but empty is still a text and is returned as it is; the id is used only
// when the title is missing or not a text.
std::string plan_title(const core::JsonValue& plan) {
  const core::JsonValue* workflow = plan.find("workflow");
  if (workflow) {
    if (const auto* t = workflow->find("title"); t && t->is_text()) return t->as_text();
    if (const auto* id = workflow->find("id"); id && id->is_text()) return id->as_text();
  }
  return "Workflow";
}

bool is_valid_workflow_ref(const CatalogWorkflow& w) {
  if (w.id.empty() || has_control(w.id)) return false;
  const std::string& s = w.source;
  if (s.empty() || has_control(s)) return false;
  if (s.front() == '/' || s.find('\\') != std::string::npos || s.find("://") != std::string::npos) return false;
  if (s.size() >= 5) {
    std::string head = s.substr(0, 5);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F can be in a plain char.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "file:") return false;
  }
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') return false;
  return true;
}

// An incomplete or refused reference gives none rather than an error, so verify_run_folder still
// accepts the run and just leaves its workflow unset.
std::optional<CatalogWorkflow> plan_workflow_ref(const core::JsonValue& plan) {
  const core::JsonValue* workflow = plan.find("workflow");
  if (!workflow) return std::nullopt;
  const auto* id = workflow->find("id");
  const auto* file = workflow->find("file");
  if (!id || !id->is_text() || !file || !file->is_text()) return std::nullopt;
  CatalogWorkflow ref{id->as_text(), file->as_text()};
  if (!is_valid_workflow_ref(ref)) return std::nullopt;
  return ref;
}

std::optional<std::string> normalize_created_at(std::string_view text) {
  auto time = runtime::parse_rfc3339(text);
  if (!time) return std::nullopt;
  return runtime::rfc3339_text(*time);
}

IoResult<void> check_run_folder_place(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(io_error_other(kRunFolderUnavailable));
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  // Besides links, this refuses other spellings of the same place: "/runs/a/" and "/runs/x/../a"
  // both differ from their canonical "/runs/a".
  if (canonical != folder) return std::unexpected(io_error_other(kRunFolderUnavailable));
  struct stat own;
  if (::lstat(folder.c_str(), &own) != 0) return std::unexpected(IoError::os_errno(errno));
  if (S_ISLNK(own.st_mode)) return std::unexpected(io_error_other(kRunFolderUnavailable));
  return {};
}

bool is_run_folder_place(const fs::path& folder) {
  // Canonical is absolute with no ".", ".." or empty (trailing) component, and no component a link.
  if (!folder.is_absolute()) return false;
  // The kernel lookup below would accept these spellings, since it refuses only links, so they are
  // ruled out on the text first. A trailing slash shows up here as an empty last part.
  for (const fs::path& part : folder.relative_path())
    if (part.empty() || part == "." || part == "..") return false;
  // The zeroed start matters: openat2 rejects a call whose mode is nonzero when no file is being
  // created.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  // A kernel or a sandbox without the call: the check the long way.
  if (errno == ENOSYS || errno == EPERM) return check_run_folder_place(folder).has_value();
  // Other errors, such as ELOOP for a link or ENOENT for a missing folder, are the answer itself
  // and need no second check.
  return false;
}

// The facts for `plan_facts` are filled in before the events are read, so they can be set even
// though the check then fails; a failure before that point leaves them untouched.
IoResult<RunFolderCheck> verify_run_folder(const fs::path& folder, CheckedPlanFacts* plan_facts) {
  if (auto placed = check_run_folder_place(folder); !placed)
    return std::unexpected(std::move(placed).error());

  auto plan_fd = open_run_file(folder, "plan.json");
  if (!plan_fd) return std::unexpected(plan_fd.error());
  struct stat plan_st;
  if (::fstat(plan_fd->get(), &plan_st) != 0) return std::unexpected(IoError::os_errno(errno));
  auto plan_text = runtime::read_plan_bytes(plan_fd->get());
  if (!plan_text) {
    // The size refusal is recognised by its text, so this comparison must keep building it with
    // the same function and the same limit as the reader.
    if (plan_text.error() == core::larger_than_text(runtime::kMaxPlanBytes))
      return std::unexpected(io_error_other(kPlanTooLarge));
    return std::unexpected(io_error_other(plan_text.error()));
  }
  auto plan = core::parse_json(*plan_text);
  if (!plan) return std::unexpected(io_error_other(kPlanUnreadable));
  if (auto checked = check_plan_graph(*plan); !checked)
    return std::unexpected(IoError::invalid_data(checked.error().message));
  if (plan_facts) {
    // A plan the read model cannot open does not fail the check; it only leaves `readable` false.
    plan_facts->readable = core::is_utf8(*plan_text) && is_supported_plan(*plan);
    const core::JsonValue* digest = plan->find("plan");
    plan_facts->digest = digest && digest->is_text() ? std::optional(digest->as_text()) : std::nullopt;
  }

  auto events_fd = open_run_file(folder, "events.jsonl");
  if (!events_fd) return std::unexpected(events_fd.error());
  auto line = read_limited(events_fd->get(), kRecordLimit, true);
  if (!line) return std::unexpected(line.error());
  // One test covers an empty file, a first event not yet written to its end and a line over
  // kRecordLimit.
  if (line->empty() || line->back() != '\n') return std::unexpected(io_error_other(kNoInitialEvent));
  auto first = core::parse_json(*line);
  if (!first) return std::unexpected(io_error_other(kInitialEventUnreadable));
  const auto* kind = first->find("kind");
  const auto* name = first->find("event");
  if (!kind || !kind->is_text() || kind->as_text() != "zu-run-events-v1" || !name || !name->is_text() ||
      name->as_text() != "run_started")
    return std::unexpected(io_error_other(kNoRunStarted));
  // An event without a "plan" member is accepted. When it has one, it must equal the member in
  // plan.json, or a default JsonValue if that file has none.
  if (const auto* event_plan = first->find("plan")) {
    const auto* plan_member = plan->find("plan");
    core::JsonValue expected = plan_member ? *plan_member : core::JsonValue();
    if (!(*event_plan == expected)) return std::unexpected(io_error_other(kOtherPlan));
  }

  runtime::WallTime fallback{};
  // The plan file's modification time is cut to whole milliseconds: 1700000000 s and 123456789 ns
  // become 1700000000123 ms.
  fallback = runtime::WallTime(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(plan_st.st_mtim.tv_sec) + std::chrono::nanoseconds(plan_st.st_mtim.tv_nsec)));
  // Must run before the erasures below, which take the name and start time out of the event; it
  // works on a copy of it.
  auto info = runtime::run_started_info(std::vector<core::JsonValue>{*first}, fallback);

  RunFolderCheck check;
  check.title = plan_title(*plan);
  check.workflow = plan_workflow_ref(*plan);
  check.name = info.name;
  // A start time that does not parse is kept as written instead of failing the check.
  check.created_at = normalize_created_at(info.created_at).value_or(info.created_at);
  // Two first events that differ only in these members give the same identity, so the remaining
  // members and the plan have to tell runs apart.
  first->as_object().erase("created_at");
  first->as_object().erase("name");
  // Moved in, not listed in braces: an initializer list would copy the whole plan.
  core::JsonList identity;
  identity.reserve(2);
  // The plan goes first and the event second; swapping them would change each identity. Both
  // values are moved from here on, so whatever is read from them must be read above.
  identity.push_back(std::move(*plan));
  identity.push_back(std::move(*first));
  check.identity = core::digest_value(core::JsonValue(std::move(identity)));
  return check;
}

// Only returns the identity and removes nothing itself. Resolving the path first lets a link to a
// run folder through, which verify_run_folder would refuse.
IoResult<std::string> unregister_run_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  auto check = verify_run_folder(canonical);
  if (!check) return std::unexpected(check.error());
  return check->identity;
}

}  // namespace zu::viewer

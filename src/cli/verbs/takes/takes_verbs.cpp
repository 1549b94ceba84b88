/*
 * Changes and lists the file that says which take each step of a workflow uses. Picking and
 * rerolling begin with a run folder, whose plan names the takes file and whose events tell which
 * steps and takes there were; listing and renaming begin with a workflow target instead. Every
 * change follows one order: lock, read, alter, save. The read has to come after the lock, or an
 * edit made in between by another process would be lost.
 */
#include "cli/verbs/takes/takes_verbs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "cli/engine/project_lookup.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/print/run_lookups.hpp"
#include "cli/verbs/repeat/repeat_command.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/documents/document_validation.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/project/project_file.hpp"
#include "core/util/open_retrying.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::cli {

namespace {
core::Result<void> save_takes_file(const TakesLocation& location, const core::TakesMap& takes);

core::Result<RunTakesContext> resolve_run_for_takes(std::string_view run, const std::filesystem::path& cwd);

bool refuse_stand_in_run(const RunTakesContext& context, std::string_view run);
}  // namespace

namespace fs = std::filesystem;

namespace {

core::ErrorRecord command_error(std::string message) { return {std::move(message), core::ErrorClass::Command}; }

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }


// The takes file's own lock, `.<name>.lock` beside it, held while it is read, changed and written, so
// that every edit that says it succeeded is in the file. A takes file that is there but is not a regular
// file (a link, a folder) is refused, "<name> is not a regular file": it would be replaced.
core::Result<core::UniqueFd> lock_takes_file(const TakesLocation& location) {
  // lstat looks at the path itself, so a link is seen as a link and not as the file it points to.
  // A path that does not exist passes, since the first edit creates the file.
  struct stat st;
  if (::lstat(location.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(command_error(fmt::format("{} is not a regular file", location.name)));
  const fs::path folder = location.path.parent_path();
  std::error_code made;
  // An existing folder is no error here. The folder must exist before the lock file can be created
  // in it, even if no takes file was ever written.
  if (!folder.empty()) fs::create_directories(folder, made);
  if (made) return std::unexpected(core::io_error_with_path(location.name, made));
  // Appended rather than a literal plus a string, which GCC 12 misreads as an overlapping copy.
  std::string lock_name(1, '.');
  lock_name += location.path.filename().string();
  lock_name += ".lock";
  const fs::path lock_path = folder / lock_name;
  // O_NOFOLLOW refuses a link at the lock's path, and O_CLOEXEC keeps a program started meanwhile
  // from inheriting the descriptor and with it the lock.
  core::UniqueFd fd(core::open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(core::io_error_with_path(lock_path.filename().string(), last_error()));
  // A short wait: the holder reads, changes and writes one small file. A signal ends this process.
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(core::io_error_with_path(lock_path.filename().string(), last_error()));
  // The lock lasts as long as this descriptor, so the caller must keep it in a variable until the
  // file is saved.
  return fd;
}


struct RunAndEvents {
  RunTakesContext context;
  std::vector<core::JsonValue> events;
};

// The shared start of both verbs; none after printing a stand-in refusal.
core::Result<std::optional<RunAndEvents>> open_run(std::string_view run) {
  ZU_TRY(here, working_directory());
  ZU_TRY(context, resolve_run_for_takes(run, here));
  // The empty answer means that the user has already been told why, and both verbs turn it into
  // exit status 1 without a second message.
  if (refuse_stand_in_run(context, run)) return std::optional<RunAndEvents>();
  // A takes file written into a project that never ran the run would steer another workflow, or none.
  if (!context.project_root)
    return std::unexpected(command_error(
        fmt::format("cannot tell which project {} belongs to: no project's run index records it", run)));
  ZU_TRY(events, read_run_events(context.folder, run, false));
  return std::optional<RunAndEvents>(RunAndEvents{std::move(context), std::move(events)});
}

core::Result<void> write_choice(const RunTakesContext& context, const std::string& step, core::TakeChoice choice) {
  // The variable is not used again but must live to the end of the function, because it holds the
  // lock over both the read and the save.
  ZU_TRY(lock, lock_takes_file(context.takes));
  ZU_TRY(takes, core::read_takes(context.takes.path, context.takes.name));
  takes[step] = std::move(choice);
  return save_takes_file(context.takes, takes);
}


core::Result<RunTakesContext> resolve_run_for_takes(std::string_view run, const fs::path& cwd) {
  RunTakesContext context;
  // With std::filesystem an absolute run path replaces the working directory, so both relative and
  // absolute names work.
  context.folder = cwd / std::string(run);
  ZU_TRY(plan, read_plan_document(context.folder, run));
  const core::JsonValue* takes_file = plan.find("takes_file");
  // The value is joined to a project root below and later written to, so only a plain relative
  // path is accepted from the plan.
  if (takes_file == nullptr || !takes_file->is_text() || !is_plain_relative_path(takes_file->as_text())) {
    return std::unexpected(command_error(
        fmt::format("{} was not started by {} run", run, program_name(current_invoker().value_or(Invoker::ZezuvUd)))));
  }
  ZU_TRY(project, core::read_project_file(cwd));
  std::error_code ec;
  // If the folder cannot be resolved the project root stays empty, and open_run then refuses the
  // run instead of guessing a project.
  const fs::path canonical_folder = fs::canonical(context.folder, ec);
  if (!ec) {
    std::error_code root_ec;
    fs::path root = fs::canonical(project.root, root_ec);
    if (root_ec) root = project.root;
    context.project_root = runtime::find_ancestor(canonical_folder, root);
  }
  // The fallback to the current project only fills in the path: open_run rejects a context without
  // a project root before anything is written.
  context.takes.path = join_posix_path(context.project_root.value_or(project.root), takes_file->as_text());
  context.takes.name = context.takes.path.filename().string();
  context.workflow_id = json_get_workflow_id(plan);
  // Moved last, because takes_file points into the plan and the workflow id is read from it.
  context.plan = std::move(plan);
  return context;
}

// Prints the refusal and answers true for a stand-in run.
bool refuse_stand_in_run(const RunTakesContext& context, std::string_view run) {
  if (!runtime::plan_stand_in(context.plan)) return false;
  print_line(fmt::format("refused: {} holds a stand-in run, and stand-in runs never change the workflow's takes file", run));
  return true;
}

// The plan has an instance at the path, or a node_ event names it.
bool run_has_step(const core::JsonValue& plan, const std::vector<core::JsonValue>& events, std::string_view step) {
  if (const core::JsonValue* instances = plan.find("instances"); instances && instances->is_list()) {
    for (const auto& instance : instances->as_list()) {
      if (json_get_str(instance, "path") == step) return true;
    }
  }
  for (const auto& event : events) {
    const auto kind = json_get_event(event);
    if (kind && kind->starts_with("node_") && json_get_str(event, "path") == step) return true;
  }
  return false;
}

// 1 to 1000, or "a take is a whole number, not <text>", "a take is 1 or more", "a take is at most 1000".
core::Result<std::uint32_t> parse_take(std::string_view text) {
  // The sign is split off first so that "-5" is told that a take is 1 or more, while "-" and "1.5"
  // are told that a take is a whole number.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(command_error(fmt::format("a take is a whole number, not {}", text)));
  }
  // Leading zeros are dropped, so "007" is read as 7. For "0" nothing else is found, and the clamp
  // to the size gives an empty text instead of an exception from substr.
  const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (negative || significant.empty()) return std::unexpected(command_error("a take is 1 or more"));
  // The length is tested first, so std::stoul sees at most four digits and cannot overflow. "1000"
  // passes, while "1001" and "12345" are refused.
  if (significant.size() > 4 || std::stoul(std::string(significant)) > core::kMaxTakes) {
    return std::unexpected(command_error(fmt::format("a take is at most {}", core::kMaxTakes)));
  }
  return static_cast<std::uint32_t>(std::stoul(std::string(significant)));
}

// The largest take the run's node_started events of the step drew; none when it never started.
std::optional<std::uint32_t> latest_take(const std::vector<core::JsonValue>& events, std::string_view step) {
  std::optional<std::uint32_t> latest;
  for (const auto& event : events) {
    if (json_get_event(event) != "node_started" || json_get_str(event, "path") != step) continue;
    // A start event without a usable take list counts as take 1.
    std::uint32_t take = 1;
    if (const core::JsonValue* list = event.find("take"); list && list->is_list() && !list->as_list().empty()) {
      // Only the last element of the list counts, so [2, 3] gives 3.
      const core::JsonValue& last = list->as_list().back();
      if (last.is_u64()) {
        // Clamped before narrowing, since a plain cast would turn 4294967297 into 1 and make a
        // huge take look like the first.
        take = static_cast<std::uint32_t>(std::min<std::uint64_t>(last.as_u64(), std::numeric_limits<std::uint32_t>::max()));
      }
    }
    // The largest take is kept rather than that of the last event, so the order of the events does
    // not matter.
    latest = std::max(latest.value_or(0), take);
  }
  return latest;
}

// Callers hold the takes lock. The text is produced before the file is touched, so takes that
// cannot be written out leave the old file as it was.
core::Result<void> save_takes_file(const TakesLocation& location, const core::TakesMap& takes) {
  ZU_TRY(text, core::write_takes(location.name, takes));
  if (std::error_code ec = runtime::write_atomic(location.path, text, false)) {
    return std::unexpected(core::io_error_with_path(location.name, ec));
  }
  return {};
}
}  // namespace

VerbResult pick_verb(PickArgs args) {
  // Parsed before the run is opened, so a bad number is reported without reading any file.
  ZU_TRY(take, parse_take(args.take));
  ZU_TRY(opened, open_run(args.run));
  if (!opened) return 1;
  const auto& [context, events] = *opened;
  if (!run_has_step(context.plan, events, args.step)) {
    return std::unexpected(command_error(fmt::format("{} has no step {}", args.run, args.step)));
  }
  // Only the step was checked against the run. The take number is saved as given, together with
  // what find_take_digest answers for it.
  ZU_TRY_VOID(write_choice(context, args.step, core::TakeChoice{take, find_take_digest(events, args.step, take)}));
  ZU_TRY(here, working_directory());
  print_line(fmt::format("{}: {} uses take {}", context.takes.name, args.step, take));
  print_line(rebuild_run_command(context.project_root, context.workflow_id, events, here));
  return 0;
}

VerbResult reroll_verb(RerollArgs args) {
  ZU_TRY(opened, open_run(args.run));
  if (!opened) return 1;
  const auto& [context, events] = *opened;
  // The base is the run's own events, not the takes file. If takes 1 and 3 were started, 4 is
  // saved, and a second reroll of the same run saves 4 again.
  const auto latest = latest_take(events, args.step);
  if (!latest) return std::unexpected(command_error(fmt::format("{} never ran a step {}", args.run, args.step)));
  // At the limit the next take would be one that parse_take refuses.
  if (*latest >= core::kMaxTakes) {
    return std::unexpected(command_error(
        fmt::format("{} has used take {}, the most takes a step may have", args.step, core::kMaxTakes)));
  }
  const std::uint32_t next = *latest + 1;
  // No digest is stored, because the run has not yet started this take.
  ZU_TRY_VOID(write_choice(context, args.step, core::TakeChoice{next, std::nullopt}));
  ZU_TRY(here, working_directory());
  print_line(fmt::format("{}: {} uses take {} from now on", context.takes.name, args.step, next));
  print_line(rebuild_run_command(context.project_root, context.workflow_id, events, here));
  return 0;
}

namespace {
// The takes file of a workflow file or id (never a builder): beside the workflow file when that file
// lies in the loaded project, else in the project root.
core::Result<TakesLocation> takes_file_for_target(std::string_view target, const fs::path& cwd) {
  if (core::parse_python_target(target)) {
    return std::unexpected(
        command_error(fmt::format("{} is a builder; takes list and takes mv take a workflow file or id", target)));
  }
  auto host = open_project_for_target(target, cwd);
  ZU_TRY(loaded, core::load_project_workflows(target, cwd, core::BuilderArguments{}, *host));
  const auto& [project, workflow] = loaded;
  fs::path folder = project.root;
  const fs::path workflow_folder = workflow->path.parent_path();
  // The project is looked up again from the workflow file itself. A file that belongs to another
  // project, or to none, leaves the takes file in the loaded project's root.
  if (auto own = core::read_project_file(workflow->path); own && own->root == project.root) {
    folder = workflow_folder.empty() ? project.root : workflow_folder;
  }
  TakesLocation location;
  // The path is built from the document's id, not from the name of the workflow file.
  location.path = core::takes_file_path(folder, workflow->document->id);
  location.name = location.path.filename().string();
  return location;
}
}  // namespace

VerbResult takes_verb(TakesArgs args) {
  ZU_TRY(here, working_directory());
  if (const auto* list = std::get_if<TakesArgs::List>(&args.sub)) {
    ZU_TRY(location, takes_file_for_target(list->target, here));
    ZU_TRY(takes, core::read_takes(location.path, location.name));
    std::vector<std::pair<std::string, core::TakeChoice>> entries(takes.begin(), takes.end());
    // Sorted by step so that the output does not depend on the order in which the map is walked.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [step, choice] : entries) {
      out += fmt::format("{}  take {}", step, choice.take);
      if (choice.result) out += "  " + *choice.result;
      out.push_back('\n');
    }
    write_stdout(out);
    return 0;
  }
  const auto& mv = std::get<TakesArgs::Mv>(args.sub);
  ZU_TRY(location, takes_file_for_target(mv.target, here));
  ZU_TRY(lock, lock_takes_file(location));
  ZU_TRY(takes, core::read_takes(location.path, location.name));
  const auto old_entry = takes.find(mv.old);
  if (old_entry == takes.end()) {
    return std::unexpected(command_error(fmt::format("{} has no entry {}", location.name, mv.old)));
  }
  // Renaming an entry to itself writes nothing and succeeds, but the entry must exist all the
  // same.
  if (mv.new_ != mv.old) {
    if (takes.contains(mv.new_)) {
      return std::unexpected(command_error(fmt::format("{} already has an entry {}", location.name, mv.new_)));
    }
    core::JsonObject entry;
    entry.emplace("take", 1);
    core::JsonObject probe;
    // The new name is tested as the key of a one-entry takes document, so the same validation that
    // knows the document's form judges the step path. The take of 1 only completes the entry.
    probe.emplace(mv.new_, core::JsonValue(std::move(entry)));
    if (!core::validate_document(core::DocumentKind::Takes, core::JsonValue(std::move(probe)), location.name)) {
      return std::unexpected(command_error(fmt::format("{} is not a step path", mv.new_)));
    }
    // Copied out first, because erasing the entry invalidates the iterator.
    core::TakeChoice choice = old_entry->second;
    takes.erase(old_entry);
    takes.insert_or_assign(mv.new_, std::move(choice));
    ZU_TRY_VOID(save_takes_file(location, takes));
  }
  print_line(fmt::format("{}: {} is now {}", location.name, mv.old, mv.new_));
  return 0;
}

}  // namespace zu::cli

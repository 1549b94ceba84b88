/*
 * Resolves a run argument to a folder and reports on it as a summary, an observation document or
 * an exported copy. For the summary, the plan and events are read first and folded into one value,
 * which feeds the optional digest check, the printer and the exit code. The digest check also
 * lists the differing files, and the matching store copies are then set aside. Observation and
 * export refusals are printed here and become exit code 2, while errors met by ZU_TRY leave the
 * verb early.
 */
#include "cli/verbs/inspect/inspect_verb.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/cli/command_table.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/print/run_lookups.hpp"
#include "cli/verbs/inspect/control_verb.hpp"
#include "cli/verbs/inspect/inspect_summary.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/runs/named_runs.hpp"
#include "cli/verbs/service/service_registration.hpp"
#include "cli/verbs/verb_support.hpp"
#include "cli/verbs/view_hooks/foreground_viewer.hpp"
#include "core/json/utf8.hpp"
#include "core/project/project_file.hpp"
#include "core/util/path_normalization.hpp"
#include "runtime/folder/run_index.hpp"
#include "runtime/observation/observation.hpp"
#include "runtime/observation/observation_documents.hpp"
#include "runtime/store/content_store.hpp"
#include "viewer/export/run_export.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

// A slash is not looked for here: parse_run_selector splits at the first one and rejects a second
// itself.
bool plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && core::is_utf8(part);
}

// A placed file is another name of the store's file: when its bytes differ, so do the store's, which are
// set aside (kept) so that running again makes the file, as the advice to do so says. The stores are
// those of the project here and of the project whose index records the run.
void set_aside_damaged_store_copies(const std::vector<DifferingFile>& differing, const fs::path& cwd,
                                    const fs::path& folder) {
  // With nothing differing, no project file is read and no store is opened.
  if (differing.empty()) return;
  std::vector<fs::path> roots;
  auto add_project = [&](const fs::path& where) {
    auto project = core::read_project_file(where);
    // A place whose project cannot be read, or that has no project file, adds no store; the
    // cleanup goes on without it and the verb does not fail.
    if (!project || !project->has_file) return;
    const fs::path cache = core::project_cache_dir(*project);
    roots.push_back(cache);
    roots.push_back(cache / "stand-in");
  };
  add_project(cwd);
  std::error_code ec;
  // The search for the owning project starts from the folder's real location, with links resolved.
  // If that fails, only the stores of the project at `cwd` are tried.
  const fs::path canonical = fs::canonical(folder, ec);
  if (!ec)
    if (auto owner = runtime::find_ancestor(canonical, cwd)) add_project(*owner);
  for (const DifferingFile& file : differing) {
    struct stat placed;
    // lstat does not follow links, so a placed path that is now a symbolic link is skipped, as is
    // a missing one.
    if (::lstat(file.path.c_str(), &placed) != 0 || !S_ISREG(placed.st_mode)) continue;
    for (const fs::path& root : roots) {
      const runtime::Store store(root);
      auto stored = runtime::digest_path(store, file.digest);
      struct stat st;
      // Equal device and inode numbers mean two names for one file, so the damage is shared. A
      // store file with the same digest but another inode has bytes of its own and is left where
      // it is.
      if (!stored || ::lstat(stored->c_str(), &st) != 0 || st.st_dev != placed.st_dev || st.st_ino != placed.st_ino)
        continue;
      (void)runtime::set_aside_damaged_file(store, file.digest);
      break;
    }
  }
}

}  // namespace

// "flow" gives the id alone and "flow/first" gives both parts, if "first" is a valid run name;
// "/flow", "flow/" and "a/b/c" give none.
std::optional<RunSelector> parse_run_selector(std::string_view run) {
  if (run.empty() || run.front() == '/') return std::nullopt;
  const auto slash = run.find('/');
  if (slash == std::string_view::npos) {
    if (!plain_component(run)) return std::nullopt;
    return RunSelector{std::string(run), std::nullopt};
  }
  const std::string_view first = run.substr(0, slash), second = run.substr(slash + 1);
  if (!plain_component(first) || !plain_component(second) || second.find('/') != std::string_view::npos)
    return std::nullopt;
  if (!validate_run_name(second)) return std::nullopt;
  return RunSelector{std::string(first), std::string(second)};
}

VerbResult inspect_verb(InspectArgs args) {
  if (args.control) return inspect_control(args.run, args.json);
  ZU_TRY(cwd, working_directory());
  // An absolute argument replaces `cwd` in this join, so both kinds of path work.
  fs::path folder = cwd / args.run;
  std::string display = args.run;
  // What the messages and rows show: the argument may carry an escape sequence.
  std::string shown = terminal_text(args.run);
  // An existing folder wins over a workflow id of the same spelling; the selector is tried only
  // when the path is no folder.
  if (!is_folder(folder)) {
    if (auto selector = parse_run_selector(args.run)) {
      ZU_TRY(project, core::read_project_file(cwd));
      ZU_TRY(found, find_run_by_target(core::project_runs_dir(project), selector->workflow_id, selector->name,
                                       std::nullopt));
      // A bare id without runs fails here with its own message. For WORKFLOW_ID/NAME with no
      // match, `folder` keeps the path as typed and goes on to the plan read below.
      if (found) {
        folder = *found;
        display = display_path(folder, cwd);
        shown = terminal_text(display);
      } else if (!selector->name) {
        return core::fail(core::ErrorClass::Command,
                          fmt::format("no run folder {}, and no runs of a workflow {} here", shown, shown));
      }
    }
  }
  ZU_TRY(plan, read_plan_document(folder, shown));
  ZU_TRY(events, read_run_events(folder, shown, false));
  const InspectSummary summary = summarize_run(plan, events);
  std::optional<Verification> verification;
  if (args.verify) {
    verification = verify_placed_files(folder, summary.steps, recorded_output_files(events));
    // This comes after the check because it compares the placed files with the store by inode, and
    // it changes the store, not the verification result.
    set_aside_damaged_store_copies(verification->differing, cwd, folder);
  }
  if (args.json) {
    print_json(summary_json(summary, display, verification));
  } else {
    std::string title = core::normalize_lexically(folder).filename().string();
    // A path such as "/" or ".." leaves no usable last component, so the displayed path becomes
    // the title.
    if (title.empty() || title == "." || title == "..") title = display;
    title = terminal_text(title);
    for (const auto& line : summary_lines(summary, title, verification)) print_line(line);
  }
  // The summary is already printed at this point, so an error while opening a view does not lose
  // it.
  if (args.open || args.standalone) {
    ZU_TRY(project, core::read_project_file(cwd));
    // Registering with the service needs a project file; without one, or with `standalone`, the
    // run is viewed directly.
    if (!args.standalone && project.has_file) {
      report_service_view(register_run_with_service(project, folder), args.open);
    } else {
      ZU_TRY_VOID(view_block_on(std::nullopt, folder, 0, args.open));
    }
  }
  // Missing files count as problems just as differing ones do. Without `verify` the result is 0
  // whatever state the run is in.
  return verification && !verification->problems.empty() ? 1 : 0;
}

VerbResult observe_verb(ObserveArgs args) {
  ZU_TRY(cwd, working_directory());
  const std::filesystem::path folder = cwd / args.run;
  if (args.snapshot) {
    auto snapshot = runtime::snapshot_run(folder);
    // The refusal goes out as a JSON document too, so a caller parses the output either way and
    // tells the cases apart by the exit code.
    if (!snapshot) {
      print_json(runtime::observation_error_to_value(snapshot.error()));
      return 2;
    }
    print_json(runtime::run_snapshot_to_value(*snapshot));
    return 0;
  }
  // The view points into `args`, which is held by value and outlives the call below.
  const std::optional<std::string_view> after = args.after ? std::optional<std::string_view>(*args.after) : std::nullopt;
  auto batch = runtime::observe_run(folder, after, args.limit);
  if (!batch) {
    print_json(runtime::observation_error_to_value(batch.error()));
    return 2;
  }
  print_json(runtime::event_batch_to_value(*batch));
  return 0;
}

VerbResult export_verb(ExportArgs args) {
  ZU_TRY(cwd, working_directory());
  viewer::ExportRequest request;
  request.run_folder = cwd / args.run;
  request.destination = cwd / args.out;
  request.output = args.out;
  request.disclosure = {args.include_values, args.include_diagnostics};
  request.producer_version = std::string(kProgramVersion);
  auto snapshot = [](const std::filesystem::path& folder) { return runtime::snapshot_run(folder); };
  auto outcome = viewer::export_run_folder(request, snapshot);
  if (const auto* result = std::get_if<viewer::ExportResult>(&outcome)) {
    if (args.json) {
      print_json(viewer::export_result_to_value(*result));
    } else {
      print_line(fmt::format("Exported {} files ({} bytes) to {}", result->files, result->bytes, result->output));
      print_line(fmt::format("Manifest: {}", result->manifest_sha256));
      if (!result->omitted_artifacts.empty())
        print_line(fmt::format("Omitted {} recorded artifacts; see manifest.json", result->omitted_artifacts.size()));
    }
    return 0;
  }
  // The success case has returned, so the error is expected here; std::get would throw for any
  // other alternative.
  const auto& error = std::get<viewer::ExportError>(outcome);
  if (args.json) {
    print_json(viewer::export_error_to_value(error));
  } else {
    write_stderr(fmt::format("{}: {}: {}\n", program_name(current_invoker().value_or(Invoker::ZezuvUd)), error.code,
                             error.message));
  }
  return 2;
}

}  // namespace zu::cli

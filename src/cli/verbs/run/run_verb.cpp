#include "cli/verbs/run/run_verb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/cli/input_flags.hpp"
#include "cli/engine/project_lookup.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/delivery/delivery.hpp"
#include "cli/verbs/repeat/repeat_command.hpp"
#include "cli/verbs/run/run_drive.hpp"
#include "cli/verbs/run/run_options.hpp"
#include "cli/verbs/run/run_stand_in.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/runs/named_runs.hpp"
#include "cli/verbs/service/service_registration.hpp"
#include "cli/verbs/view_hooks/run_view_task.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/plan/plan_summary_text.hpp"
#include "core/util/named_thread.hpp"
#include "runtime/control/user_id.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"
#include "runtime/runner/drive/recorded_run.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

// Standard input is the stand-in's socket only through the copy the spec owns: no child started later
// may inherit it.
void detach_standard_input() {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, 0);
  ::close(null);
}

std::vector<std::string> declared_outputs(const core::LoadedPlan& loaded) {
  std::vector<std::string> names;
  if (loaded.workflow && loaded.workflow->document)
    for (const auto& [name, value] : loaded.workflow->document->outputs) names.push_back(name);
  return names;
}

struct ChosenFolder {
  fs::path path;
  std::string display;
  bool created_here = false;
};

core::Result<ChosenFolder> choose_run_folder(const RunArgs& args, const core::LoadedPlan& loaded, const fs::path& cwd) {
  const fs::path runs = core::project_runs_dir(loaded.search_project);
  const std::string& id = loaded.workflow->document->id;
  const std::string file = workflow_display_name(loaded);
  if (args.name) {
    ZU_TRY(folder, create_named_run(runs, id, file, *args.name));
    return ChosenFolder{folder, terminal_text(display_path(folder, cwd)), true};
  }
  if (args.resume) {
    ZU_TRY(folder, resume_named_run(runs, id, file, *args.resume));
    return ChosenFolder{folder, terminal_text(display_path(folder, cwd)), false};
  }
  // The folder's name is shown in every message about it: what a terminal would obey is quoted.
  if (args.run) return ChosenFolder{cwd / *args.run, terminal_text(*args.run), false};
  auto made = runtime::make_dated_run_folder(runs, id);
  if (!made)
    return std::unexpected(core::io_error_with_path(terminal_text(display_path(runs / id, cwd)), made.error()));
  return ChosenFolder{*made, terminal_text(display_path(*made, cwd)), true};
}

// The folder an existing run would be resumed from, read while the project is loaded (a --run folder)
// or while the workflow is planned (a named run); none for a folder the run makes.
std::shared_ptr<runtime::FolderReadAhead> read_run_folder_ahead(const RunArgs& args, const fs::path& cwd) {
  if (args.name || args.resume || !args.run) return nullptr;
  return runtime::FolderReadAhead::start(cwd / *args.run);
}

std::shared_ptr<runtime::FolderReadAhead> read_named_run_ahead(const RunArgs& args, const core::LoadedPlan& loaded) {
  if (args.name || !args.resume || !validate_run_name(*args.resume) || !loaded.workflow || !loaded.workflow->document)
    return nullptr;
  return runtime::FolderReadAhead::start(named_run_folder(core::project_runs_dir(loaded.search_project),
                                                          loaded.workflow->document->id, workflow_display_name(loaded),
                                                          *args.resume));
}

// What no --deliver writes into: the run folder being written, every run folder the project's index
// records, and the project's cache.
std::vector<KeptFolder> kept_from_delivery(const ChosenFolder& folder, const core::Project& project, const fs::path& cwd) {
  std::vector<KeptFolder> kept{{folder.path, "the run folder " + folder.display}};
  if (auto indexed = runtime::list_run_index(project.root))
    for (fs::path& run : *indexed) {
      std::string named = "the run folder " + display_path(run, cwd);
      kept.push_back({std::move(run), std::move(named)});
    }
  const fs::path cache = core::project_cache_dir(project);
  kept.push_back({cache, "the project's cache " + display_path(cache, cwd)});
  return kept;
}

// The run's viewer: one of its own, or the project's running service. The viewer it starts stays in
// `slot` until the run has ended.
class RunViewer final : public runtime::RunPresentation {
 public:
  RunViewer(const RunArgs& args, runtime::Runtime& runtime, const fs::path& folder, const core::Project& project,
            std::unique_ptr<ViewerTask>& slot)
      : show_(!args.no_view),
        // Without a running service of the project the run gets a viewer of its own.
        service_known_(show_ && !args.standalone && project_service_running(project)),
        open_(args.open),
        runtime_(runtime),
        folder_(folder),
        project_(project),
        slot_(slot) {}

  void show_viewer() override {
    if (!show_) return;
    if (service_known_) {
      report_service_view(register_run_with_service(project_, folder_), open_);
      return;
    }
    if (auto task = run_view_task(start_run_viewer, runtime_, folder_, open_)) {
      slot_ = std::move(*task);
      return;
    }
    print_error(
        "standalone viewer unavailable; the workflow will continue. Reopen it with inspect RUN --standalone after "
        "completion.");
  }

 private:
  bool show_;
  bool service_known_;
  bool open_;
  runtime::Runtime& runtime_;
  fs::path folder_;
  const core::Project& project_;
  std::unique_ptr<ViewerTask>& slot_;
};

VerbResult execute_run(const RunArgs& args, const fs::path& cwd, runtime::Runtime& runtime, const Engine& engine,
                       core::LoadedPlan& loaded, core::NodeHostOps& host, const CheckedRunOptions& options,
                       std::shared_ptr<runtime::FolderReadAhead> read_ahead) {
  core::KnownResults plan_results;
  if (!read_ahead) read_ahead = read_named_run_ahead(args, loaded);
  ZU_TRY(planned, plan_with_engine(engine, loaded, host, &plan_results));
  // Held where the run takes it over from, so that the check below refers to it there.
  std::optional<core::ExpandedGraph> graph(std::move(planned));
  const std::string summary = core::plan_summary_text(*graph, loaded, engine->stand_in == nullptr);
  if (!graph->problems.empty()) {
    print_line(summary);
    return 1;
  }
  ZU_TRY_VOID(check_planned_deliveries(options.deliveries, graph->outputs));
  auto checked = check_planned_run(*graph, engine);
  if (!checked) {
    print_line(summary);
    print_line("refused: " + checked.error());
    return 1;
  }
  ZU_TRY(folder, choose_run_folder(args, loaded, cwd));
  std::vector<KeptFolder> kept;
  if (!options.deliveries.empty()) {
    kept = kept_from_delivery(folder, loaded.search_project, cwd);
    if (auto refused = check_delivery_targets(options.deliveries, kept, cwd); !refused) {
      if (folder.created_here) ::rmdir(folder.path.c_str());
      return std::unexpected(std::move(refused).error());
    }
  }
  print_line(summary);
  runtime::RunRequest request;
  request.approved = options.amounts.of<&RunArgs::yes_up_to>();
  request.folder = folder.path;
  request.display = folder.display;
  std::error_code failure;
  // A --run folder that already holds a plan is resumed; the named and dated forms say it themselves.
  request.resume =
      args.resume.has_value() || fs::exists(fs::symlink_status(runtime::plan_path(folder.path), failure));
  request.name = args.name;
  request.repeat =
      build_repeat_command(args, options.amounts, loaded.search_project, loaded.workflow->document->id, cwd);
  request.stand_in = engine->stand_in != nullptr;
  // Every folder, the runs folder's too: the takes verbs find a run's project through it, and a run
  // stays listed after the project's runs folder moves.
  request.index_root = loaded.search_project.root;
  request.store_root = *engine->store_root;
  request.read_ahead = std::move(read_ahead);
  std::unique_ptr<ViewerTask> viewer;
  DriveResult result =
      drive_planned_run(engine, loaded, host, graph, *checked, std::move(plan_results), request,
                        std::make_shared<RunViewer>(args, runtime, folder.path, loaded.search_project, viewer));
  viewer.reset();
  if (!std::holds_alternative<DrivenRun>(result)) {
    // Only an empty folder this invocation made goes; anything in it is kept.
    if (folder.created_here) ::rmdir(folder.path.c_str());
    return std::unexpected(std::get<core::ErrorRecord>(std::move(result)));
  }
  const DrivenRun& run = std::get<DrivenRun>(result);
  if (run.interrupted) return 130;
  std::vector<FolderAlias> aliases =
      run_folder_aliases(loaded.home_project.root, *engine->store_root, loaded.search_project.root);
  const std::optional<std::string> stand_in = args.stand_in;
  for (const auto& line : print_run_outcome(folder.display, stand_in, run.facts, aliases)) print_line(line);
  runtime::Store store(*engine->store_root);
  ZU_TRY(delivered, deliver_outputs(options.deliveries, run.outputs, store, cwd,
                                    [](std::string_view row) { print_line(row); }, kept));
  return run.facts.ok && delivered ? 0 : 1;
}

}  // namespace

// The user's id is learnt by running a program, which the run's control asks for once it starts:
// learnt beside the planning, it costs the run no wait.
class UserIdLearnt {
 public:
  UserIdLearnt() {
    auto started = core::NamedThread::start("zu-user-id", 0, [] { (void)runtime::current_user_id(); });
    if (started) thread_.emplace(std::move(*started));
  }
  ~UserIdLearnt() {
    if (thread_) thread_->join();
  }
  UserIdLearnt(const UserIdLearnt&) = delete;
  UserIdLearnt& operator=(const UserIdLearnt&) = delete;

 private:
  std::optional<core::NamedThread> thread_;
};

VerbResult run_verb(RunArgs args) {
  ZU_TRY(options, check_run_options(args, 0));
  if (std::holds_alternative<StandInSocket>(options.stand_in)) detach_standard_input();
  const UserIdLearnt user_id;
  const fs::path& cwd = options.working_directory;
  std::shared_ptr<runtime::FolderReadAhead> read_ahead = read_run_folder_ahead(args, cwd);
  auto builder_args = parse_builder_args(args.arg);
  if (!builder_args) return core::fail(core::ErrorClass::Command, std::move(builder_args).error());
  auto builtin = core::builtin_route_table();
  if (!builtin) return core::fail(core::ErrorClass::Routes, std::move(builtin).error());
  core::PlanRequest plan_request;
  plan_request.max_usd = options.amounts.of<&RunArgs::max_usd>();
  plan_request.target = args.target;
  plan_request.working_folder = cwd;
  plan_request.input_files = args.inputs;
  plan_request.input_flags = args.input_flags;
  for (auto& [name, value] : *builder_args) plan_request.builder_arguments.insert_or_assign(name, value);
  plan_request.route_files = args.routes;
  plan_request.builtin_routes = std::move(*builtin);
  auto host = open_project_for_target(args.target, cwd);
  ZU_TRY(loaded, core::load_project(plan_request, *host));
  ZU_TRY_VOID(check_delivery_names(options.deliveries, declared_outputs(loaded)));
  ZU_TRY(runtime, build_engine_runtime());
  EngineRequest engine_request;
  engine_request.live = args.live;
  engine_request.extra_roots = {cwd};
  if (const auto* function = std::get_if<StandInFunction>(&options.stand_in)) {
    std::error_code ec;
    fs::path absolute = fs::absolute(function->path, ec);
    if (ec) absolute = function->path;
    engine_request.extra_roots.push_back(absolute.parent_path());
  }
  std::shared_ptr<RunStandIn> stand_in;
  if (!std::holds_alternative<std::monostate>(options.stand_in)) {
    ZU_TRY(started, start_run_stand_in(std::move(options.stand_in), *runtime, loaded.home_project.root,
                                       loaded.home_project.sources));
    stand_in = std::move(started);
    engine_request.stand_in = stand_in;
  }
  auto engine = build_engine(*runtime, loaded, std::move(engine_request));
  if (!engine) {
    shut_down_run_stand_in(*runtime, stand_in);
    return std::unexpected(std::move(engine).error());
  }
  VerbResult status =
      execute_run(args, cwd, *runtime, *engine, loaded, *host, options, std::move(read_ahead));
  close_engine(*runtime, *engine);
  return status;
}

}  // namespace zu::cli

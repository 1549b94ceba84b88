/*
 * Builds the table that maps verbs to the functions that carry them out, once, on the first call
 * of verb_handlers(). Most entries are plain functions; the lambdas move the parsed arguments on
 * and, where a verb needs more, add it: the run catalog for runs and cache_prune, the process
 * environment for doctor. Both catalog users get the same object, so they share its memo.
 */
#include "cli/verbs/handlers/verb_handlers.hpp"

#include "cli/verbs/cache/cache_prune.hpp"
#include "cli/verbs/cache/jobs_verb.hpp"
#include "cli/verbs/doctor/doctor_verb.hpp"
#include "cli/verbs/init/init_verb.hpp"
#include "cli/verbs/inspect/control_verb.hpp"
#include "cli/verbs/inspect/inspect_verb.hpp"
#include "cli/verbs/inspect/project_fold.hpp"
#include "cli/verbs/nodes/nodes_verb.hpp"
#include "cli/verbs/planning/planning_verb.hpp"
#include "cli/verbs/run/run_verb.hpp"
#include "cli/verbs/runs/runs_verb.hpp"
#include "cli/verbs/runs_scan.hpp"
#include "cli/verbs/service/service_verbs.hpp"
#include "cli/verbs/service/start_verb.hpp"
#include "cli/verbs/takes/takes_verbs.hpp"
#include "cli/verbs/view/view_verb.hpp"
#include "viewer/service/catalog.hpp"
#include "viewer/service/run_folder_check.hpp"

namespace zu::cli {

namespace {

// The project service's catalog behind the run scan's catalog interface.
class ServiceRunCatalog final : public RunCatalog {
 public:
  runtime::IoResult<CatalogListing> list_catalog_entries(const std::filesystem::path& project_root) const override {
    auto listed = viewer::list_catalog_entries(project_root, &memo_);
    if (!listed) return std::unexpected(listed.error());
    CatalogListing out;
    out.folders.reserve(listed->runs.size());
    for (auto& [root, identity] : listed->runs) out.folders.push_back(std::move(root));
    // Entries that could not be read travel beside the folders instead of failing the listing; an
    // error is returned only when the viewer's listing as a whole fails.
    out.unreadable = std::move(listed->unreadable);
    return out;
  }
  runtime::IoResult<std::size_t> remove_catalog_entries(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& folder,
                                                        const std::optional<std::string>& identity) const override {
    return viewer::remove_catalog_entries(project_root, folder, identity, &memo_);
  }
  runtime::IoResult<std::string> unregister_run_folder(const std::filesystem::path& folder) const override {
    return viewer::unregister_run_folder(folder);
  }

 private:
  // `runs remove` looks through every entry twice per removed run: each file is read once.
  mutable viewer::CatalogMemo memo_;
};

// The object is const, yet its memo_ is mutable, so listing and removing through this reference
// can still change what later calls find there.
const RunCatalog& service_run_catalog() {
  static const ServiceRunCatalog catalog;
  return catalog;
}

}  // namespace

const VerbHandlers& verb_handlers() {
  // The static pointer is set once by the lambda, and the table is not deleted, so a reference to
  // it stays valid even while other statics are destroyed at exit.
  static const VerbHandlers* handlers = [] {
    // The braces value-initialize the table, so a verb left out below does not hold an
    // indeterminate value.
    auto* h = new VerbHandlers{};
    h->init = init_verb;
    h->start = [](StartArgs args) { return start_verb(std::move(args)); };
    h->status = status_verb;
    h->stop = [](ServiceArgs args) { return stop_verb(std::move(args)); };
    h->logs = logs_verb;
    h->lock = lock_verb;
    h->planning = planning_verb;
    h->schema = schema_verb;
    h->export_ = export_verb;
    h->jobs = jobs_verb;
    h->reroll = reroll_verb;
    h->pick = pick_verb;
    h->takes = takes_verb;
    h->runs = [](RunsArgs args) { return runs_verb(std::move(args), service_run_catalog()); };
    h->project = project_verb;
    h->observe = observe_verb;
    h->cancel = cancel_verb;
    h->run = [](RunArgs args) { return run_verb(std::move(args)); };
    h->nodes = nodes_verb;
    h->inspect = [](InspectArgs args) { return inspect_verb(std::move(args)); };
    h->doctor = [](DoctorArgs args) {
      // Made on the first doctor call and kept, so the reference passed on outlives the call.
      static const core::ProcessEnvironment environment;
      return doctor_verb(std::move(args), environment);
    };
    h->view = [](ViewArgs args) { return view_verb(std::move(args)); };
    h->cache_prune = [](CacheArgs args) { return cache_verb(std::move(args), service_run_catalog()); };
    return h;
  }();
  return *handlers;
}

}  // namespace zu::cli

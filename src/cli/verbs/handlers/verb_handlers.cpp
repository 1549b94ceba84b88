#include "cli/verbs/handlers/verb_handlers.hpp"

#include "cli/verbs/cache/cache_prune.hpp"
#include "cli/verbs/control/control_verb.hpp"
#include "cli/verbs/doctor/doctor_verb.hpp"
#include "cli/verbs/export/export_verb.hpp"
#include "cli/verbs/handlers/service_run_catalog.hpp"
#include "cli/verbs/inspect/inspect_verb.hpp"
#include "cli/verbs/nodes/nodes_verb.hpp"
#include "cli/verbs/observe/observe_verb.hpp"
#include "cli/verbs/project/project_verb.hpp"
#include "cli/verbs/run/run_verb.hpp"
#include "cli/verbs/init/init_verb.hpp"
#include "cli/verbs/jobs/jobs_verb.hpp"
#include "cli/verbs/lock/lock_verb.hpp"
#include "cli/verbs/planning/planning_verb.hpp"
#include "cli/verbs/runs/runs_verb.hpp"
#include "cli/verbs/schema/schema_verb.hpp"
#include "cli/verbs/service/service_verbs.hpp"
#include "cli/verbs/service/start_verb.hpp"
#include "cli/verbs/takes/takes_verbs.hpp"
#include "cli/verbs/view/view_verb.hpp"

namespace zu::cli {

const VerbHandlers& verb_handlers() {
  static const VerbHandlers* handlers = [] {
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

#include "cli/verbs/handlers/verb_handlers.hpp"

#include "cli/verbs/cache/cache_prune.hpp"
#include "cli/verbs/export/export_verb.hpp"
#include "cli/verbs/init/init_verb.hpp"
#include "cli/verbs/jobs/jobs_verb.hpp"
#include "cli/verbs/planning/planning_verb.hpp"
#include "cli/verbs/runs/runs_verb.hpp"
#include "cli/verbs/schema/schema_verb.hpp"
#include "cli/verbs/takes/takes_verbs.hpp"

namespace zu::cli {

const VerbHandlers& verb_handlers() {
  static const VerbHandlers* handlers = [] {
    auto* h = new VerbHandlers{};
    h->init = init_verb;
    h->planning = planning_verb;
    h->schema = schema_verb;
    h->export_ = export_verb;
    h->jobs = jobs_verb;
    h->reroll = reroll_verb;
    h->pick = pick_verb;
    h->takes = takes_verb;
    h->runs = [](RunsArgs args) { return runs_verb(std::move(args), no_catalog()); };
    h->cache_prune = [](CacheArgs args) { return cache_verb(std::move(args), no_catalog()); };
    return h;
  }();
  return *handlers;
}

}  // namespace zu::cli

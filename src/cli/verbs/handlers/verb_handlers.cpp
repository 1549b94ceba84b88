#include "cli/verbs/handlers/verb_handlers.hpp"

#include "cli/verbs/export/export_verb.hpp"
#include "cli/verbs/init/init_verb.hpp"
#include "cli/verbs/lock/lock_verb.hpp"
#include "cli/verbs/planning/planning_verb.hpp"
#include "cli/verbs/schema/schema_verb.hpp"

namespace zu::cli {

const VerbHandlers& verb_handlers() {
  static const VerbHandlers* handlers = [] {
    auto* h = new VerbHandlers{};
    h->init = init_verb;
    h->lock = lock_verb;
    h->planning = planning_verb;
    h->schema = schema_verb;
    h->export_ = export_verb;
    return h;
  }();
  return *handlers;
}

}  // namespace zu::cli

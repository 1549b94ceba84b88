/*
 * Resolves the run argument against the working directory, reads its events, folds them and prints
 * the state; a failed read prints nothing.
 */
#include "cli/verbs/project/project_verb.hpp"

#include "cli/print/print.hpp"
#include "cli/print/run_lookups.hpp"
#include "cli/verbs/project/project_fold.hpp"
#include "cli/verbs/support/verb_support.hpp"

namespace zu::cli {

VerbResult project_verb(ProjectArgs args) {
  ZU_TRY(cwd, working_directory());
  ZU_TRY(events, read_run_events(cwd / args.run, args.run, true));
  print_json(project_run_events(events));
  return 0;
}

}  // namespace zu::cli

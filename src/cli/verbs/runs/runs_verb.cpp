/*
 * Hands parsed `runs` arguments to listing or removal, with the same catalog.
 */
#include "cli/verbs/runs/runs_verb.hpp"

#include "cli/verbs/runs/runs_list.hpp"
#include "cli/verbs/runs/runs_remove.hpp"

namespace zu::cli {

VerbResult runs_verb(RunsArgs args, const RunCatalog& catalog) {
  if (const auto* list = std::get_if<RunsListArgs>(&args.sub)) return runs_list_verb(*list, catalog);
  // A new subcommand needs its own branch above, or std::get throws here.
  return remove_runs(std::get<RunsRemoveArgs>(args.sub), catalog);
}

}  // namespace zu::cli

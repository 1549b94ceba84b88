#include "cli/verbs/runs/runs_verb.hpp"

#include "cli/verbs/runs/runs_list.hpp"

namespace zu::cli {

VerbResult runs_verb(RunsArgs args, const RunCatalog& catalog) {
  if (const auto* list = std::get_if<RunsListArgs>(&args.sub)) return runs_list_verb(*list, catalog);
  return core::fail(core::ErrorClass::Command, "the runs remove verb is not available in this build");
}

}  // namespace zu::cli

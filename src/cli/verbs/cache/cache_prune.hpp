#pragma once
// `cache prune`: removes from the project's content store what no run of the project still names.
// Every condition under which a removal could destroy something still in use (a writer of the cache,
// another project sharing it, a long job not collected, a run folder it cannot read, a run that paid
// without naming its call) refuses the whole prune. Without --yes it only shows what it would remove.

#include <vector>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/verbs/removal_checks.hpp"
#include "cli/verbs/runs_scan.hpp"

namespace zu::cli {

VerbResult cache_verb(CacheArgs args, const RunCatalog& catalog);

}  // namespace zu::cli

/*
 * Prints one JSON document for a run folder, either a snapshot or a batch of events, and exits
 * with 2 when the observation yields an error document instead.
 */
#include "cli/verbs/inspect/observe_verb.hpp"

#include "cli/print/print.hpp"
#include "cli/verbs/support/verb_support.hpp"
#include "runtime/observation/observation.hpp"
#include "runtime/observation/observation_documents.hpp"

namespace zu::cli {

VerbResult observe_verb(ObserveArgs args) {
  ZU_TRY(cwd, working_directory());
  const std::filesystem::path folder = cwd / args.run;
  if (args.snapshot) {
    auto snapshot = runtime::snapshot_run(folder);
    if (!snapshot) {
      print_json(runtime::observation_error_to_value(snapshot.error()));
      return 2;
    }
    print_json(runtime::run_snapshot_to_value(*snapshot));
    return 0;
  }
  // Only a view of the cursor is passed on; `args` owns the text until the verb returns.
  const std::optional<std::string_view> after = args.after ? std::optional<std::string_view>(*args.after) : std::nullopt;
  auto batch = runtime::observe_run(folder, after, args.limit);
  if (!batch) {
    print_json(runtime::observation_error_to_value(batch.error()));
    return 2;
  }
  print_json(runtime::event_batch_to_value(*batch));
  return 0;
}

}  // namespace zu::cli

#include "cli/verbs/nodes/lock_verb.hpp"

#include "cli/print/print.hpp"
#include "cli/verbs/nodes/lock_file_store.hpp"
#include "cli/verbs/support/verb_support.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/project_file.hpp"
#include "core/registry/lock_pass.hpp"
#include "runtime/host/planning/node_host_runtime.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

VerbResult lock_verb(LockArgs args) {
  ZU_TRY(here, working_directory());
  fs::path place = here;
  if (args.where) {
    place = here / *args.where;
    // A place that is not there fails here, before any project is looked for.
    std::error_code failure;
    (void)fs::status(place, failure);
    if (failure) return std::unexpected(core::io_error_with_path(terminal_text(*args.where), failure));
  }
  ZU_TRY(project, core::read_project_file(place));

  // The host starts only when the place holds modules to describe.
  runtime::NodeHostRuntime host(project.root);
  const core::LockPlace where{place, terminal_text(display_path(place.lexically_normal(), here))};
  ZU_TRY(outcome, core::lock_pass(project, args.same, args.check, host, where));

  if (outcome.lock) {
    ZU_TRY(text, core::write_lock(*outcome.lock));
    ZU_TRY_VOID(store_lock_file(project.root, text));
  }
  for (const std::string& line : outcome.lines) print_line(line);
  return outcome.problems ? 1 : 0;
}

}  // namespace zu::cli

/*
 * Loads the workflow the target names, compiles its declared inputs to a JSON Schema and prints
 * that; a failing step returns its error before anything is printed.
 */
#include "cli/verbs/schema/schema_verb.hpp"

#include "cli/engine/project_lookup.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/support/verb_support.hpp"
#include "core/inputs/input_ref.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/project/node_type_ref.hpp"

namespace zu::cli {

VerbResult schema_verb(SchemaArgs args) {
  ZU_TRY(here, working_directory());
  auto host = open_project_for_target(args.target, here);
  ZU_TRY(loaded, core::load_project_workflows(args.target, here, {}, *host));
  auto& [home, workflow] = loaded;
  // Read only for its error, the project itself is discarded; targets that parse as Python skip
  // it.
  if (!core::parse_python_target(args.target)) ZU_TRY_VOID(core::read_project_file(home.root));
  core::HomeRefResolver resolver(home.root);
  ZU_TRY(schema, core::build_input_schema(core::JsonValue(workflow->document->inputs), &resolver));
  print_json(schema);
  return 0;
}

}  // namespace zu::cli

#pragma once
// `schema`: the JSON Schema a workflow's inputs compile to, printed as one document. It binds no
// input, plans nothing and spends nothing.

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"

namespace zu::cli {

VerbResult schema_verb(SchemaArgs args);

}  // namespace zu::cli

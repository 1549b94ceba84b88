#pragma once
// The `lock` verb: pins the versioned node types found in a folder or file of the project to the
// digests of their sources in vo.rude, or with --check only says what is changed or unlocked.

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"

namespace zu::cli {

// 1 when a type changed under an unchanged version (or, checking, is unlocked), else 0. Without
// --check vo.rude is written before anything is printed; a failed write prints nothing.
VerbResult lock_verb(LockArgs args);

}  // namespace zu::cli

#pragma once
// The handlers of the verbs this build has; every other verb answers that it is not available.

#include "cli/cli/dispatch.hpp"

namespace zu::cli {

const VerbHandlers& verb_handlers();

}  // namespace zu::cli

#include "cli/cli/dispatch.hpp"

namespace zu::cli {

// Each verb's module sets its handler here as it lands; until then the verb answers that it is not
// available in this build.
const VerbHandlers& default_verb_handlers() {
  static const VerbHandlers* handlers = new VerbHandlers{};
  return *handlers;
}

}  // namespace zu::cli

#pragma once
// `observe`: one JSON document on standard output, a bounded batch of recorded events after a cursor
// or a consistent snapshot, or the observation's error document.

#include "cli/cli/dispatch.hpp"

namespace zu::cli {

VerbResult observe_verb(ObserveArgs args);

}  // namespace zu::cli

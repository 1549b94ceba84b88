#pragma once
// The stand-in as the call layer asks it: each outcome of the answerer becomes the call layer's reply,
// an answerer's own failure (it exited, or its answer cannot be read) an engine failure.

#include <memory>

#include "runtime/calls/call_hooks.hpp"
#include "runtime/stand_in/stand_in.hpp"

namespace zu::runtime {

std::shared_ptr<CallStandIn> call_stand_in(std::shared_ptr<StandInOps> answerer);

}  // namespace zu::runtime

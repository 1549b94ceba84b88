#pragma once
// The run side's own observation of run folders (snapshots and batches after its strict cursor), as
// the viewer's routes read a live or finished run; one plan memo serves all its reads.

#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

RunObservation run_folder_observation();

}  // namespace zu::viewer

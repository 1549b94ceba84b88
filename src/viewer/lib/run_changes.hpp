#pragma once
// What changed in a run since a cursor, as a page that shows the run keeps up with it: the events
// after the cursor and, when they changed what the page shows or the run's invocation stopped, the
// run document, whole or only its changed part (the steps the events name, with their files). A big
// run going on then moves a few steps a second, not its whole document.

#include <filesystem>
#include <string>
#include <string_view>

#include "viewer/http/answer.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

// The zu-viewer-run-changes-v1 answer, or the observation error of the cursor; on the pool.
Answer read_changes_answer(const std::filesystem::path& folder, std::string_view base, const std::string& after,
                           const RunObservation& observation);

// Past this many events after a cursor the page takes a snapshot instead: a tab that slept long.
inline constexpr std::size_t kMaxChangedEvents = 16384;
inline constexpr std::string_view kTooFarBehind = "The run moved on too far since the cursor; request a fresh snapshot.";

}  // namespace zu::viewer

#pragma once
// Whether a run that has not ended is still being run: an invocation running it holds its `run.lock`
// for its whole life, and the kernel lets go of the lock when the invocation dies, killed or not. A
// run without an end whose lock nobody holds was stopped (its invocation killed, or lost with its
// machine) and shows as interrupted until a resume takes the lock again. And the tag of what a run
// folder's records are now, which tells a reader whether the run changed without reading it.

#include <filesystem>
#include <string>
#include <string_view>

#include "viewer/document/run_document.hpp"

namespace zu::viewer {

// Whether some process holds the folder's `run.lock`, read from the kernel's table of locks, so that a
// resume starting at the moment of the check is never refused for it; only where the table cannot be
// read is a shared lock asked for without waiting and let go of at once. A lock that cannot be checked
// counts as held, so that a run is never shown stopped by mistake.
bool run_lock_held(const std::filesystem::path& folder);

// A run read without its end, whose lock was free before it was read, as the page shows it: the run
// "interrupted", and its running and waiting steps failed as interrupted.
void mark_stopped_run(RunDocument& document, bool lock_held);

// A strong entity tag of the folder's records as they are now: `plan.json` and `events.jsonl` by
// identity (device, inode, size, modification and change times) and whether the lock is held. The
// same tag means the same run document, but for files placed or removed meanwhile.
std::string run_records_tag(const std::filesystem::path& folder, bool lock_held, std::string_view route_base);

inline constexpr std::string_view kStoppedRunState = "interrupted";
inline constexpr std::string_view kStoppedError = "The run stopped before this step finished.";

}  // namespace zu::viewer

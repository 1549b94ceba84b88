#pragma once
// The one way the viewer and the export open a file inside a run folder: plain name components only,
// each folder opened from the one before without following a link, the file itself opened without
// following a link and without blocking, and kept only when it is a regular file. A path that was
// checked cannot be swapped for a link or a FIFO before it is opened, because nothing is opened by
// path.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/unique_fd.hpp"
#include "runtime/folder/io_error.hpp"

namespace zu::viewer {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::string_view kSymlinkRefused = "symbolic links are not served";
inline constexpr std::string_view kOutsideRun = "file is outside the selected run";

// A refusal of the read model: the not-found family, carrying its text (never ENOENT itself, so that a
// refusal is not mistaken for a missing file).
IoError not_found_text(std::string_view text);
// True for the refusals made here and by the artifact checks.
bool is_refusal(const IoError& error);

// The file opened read-only at its start. `folder` must be the run folder's canonical absolute path: a
// relative one, or one that passes through a link, fails with "file is outside the selected run".
IoResult<core::UniqueFd> open_run_file(const std::filesystem::path& folder, std::string_view relative);
// The joined path of a file that open_run_file accepts (the file is opened and closed again).
IoResult<std::filesystem::path> resolve_run_file(const std::filesystem::path& folder, std::string_view relative);
// The whole file, read through open_run_file.
IoResult<std::string> read_run_file(const std::filesystem::path& folder, std::string_view relative);
// The same for a file that is read whole only up to `max_bytes`: a longer one fails (EFBIG) after at
// most that many bytes and one more were read.
IoResult<std::string> read_run_file(const std::filesystem::path& folder, std::string_view relative,
                                    std::size_t max_bytes);

// The folder's `plan.json` through open_run_file, read as every reader of a run's plan reads it
// (`read_plan_bytes`): past its bound it is invalid data, "plan.json: larger than 16 MiB".
IoResult<std::string> read_run_plan_file(const std::filesystem::path& folder);

// The most of a run's event log that is held whole (the export and the snapshot of a run compare and
// replay it as one text); a log read in pieces has no such limit.
inline constexpr std::size_t kMaxWholeEventsBytes = std::size_t{256} << 20;

}  // namespace zu::viewer

#pragma once
// A stand-in for the run driver's observation, read straight from the folder's files: the snapshot of
// the export's reader, and batches after a cursor that counts the events already handed out
// ("t1:<count>"). Enough to drive the viewer's routes in tests; it is not the run driver's cursor.

#include <charconv>
#include <string>

#include "viewer/export/run_export.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer::testing {

inline std::string count_cursor(std::size_t n) { return "t1:" + std::to_string(n); }

inline RunObservation file_observation() {
  RunObservation o;
  o.snapshot = [](const std::filesystem::path& folder) -> std::expected<RunSnapshot, ObservationError> {
    auto snap = snapshot_from_files(folder);
    if (snap) snap->cursor = count_cursor(snap->events.size());
    return snap;
  };
  o.observe = [](const std::filesystem::path& folder, const std::optional<std::string>& after,
                 std::uint64_t limit) -> std::expected<EventBatch, ObservationError> {
    if (limit == 0 || limit > 1024)
      return std::unexpected(ObservationError{"invalid_limit", "The observation batch limit must be between 1 and 1024."});
    std::size_t from = 0;
    if (after) {
      if (after->starts_with("t2:")) return std::unexpected(ObservationError{"unsupported_version", "Other cursor."});
      auto [end, ec] = std::from_chars(after->data() + std::min<std::size_t>(3, after->size()),
                                       after->data() + after->size(), from);
      if (!after->starts_with("t1:") || ec != std::errc() || end != after->data() + after->size())
        return std::unexpected(ObservationError{"invalid_cursor", "The cursor is not valid."});
    }
    auto snap = snapshot_from_files(folder);
    if (!snap) return std::unexpected(snap.error());
    if (from > snap->events.size()) return std::unexpected(ObservationError{"run_changed", "The run changed."});
    EventBatch batch;
    std::size_t to = std::min<std::size_t>(snap->events.size(), from + limit);
    batch.events.assign(snap->events.begin() + static_cast<std::ptrdiff_t>(from),
                        snap->events.begin() + static_cast<std::ptrdiff_t>(to));
    batch.cursor = count_cursor(to);
    batch.has_more = to < snap->events.size();
    return batch;
  };
  return o;
}

}  // namespace zu::viewer::testing

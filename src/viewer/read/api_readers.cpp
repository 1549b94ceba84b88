/*
 * Turns a run folder into a layout, into a snapshot with its document and layout, or into one
 * recorded file. The first two call the caller's `take_snapshot`, replay its events over its plan
 * and lay out the result; the third opens the folder itself. Failures come back as values of the
 * return type.
 */
#include "viewer/read/api_readers.hpp"

#include "core/util/stop_scope.hpp"

#include "viewer/layout/prepare_layout.hpp"
#include "viewer/read/layout_view.hpp"
#include "viewer/read/live_run.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/read/replay.hpp"

namespace zu::viewer {

std::variant<LayoutReport, ObservationError, UnreadableRun> load_run_layout(const std::filesystem::path& folder,
                                                                            const TakeRunSnapshot& take_snapshot) {
  auto snapshot = take_snapshot(folder);
  if (!snapshot) return std::move(snapshot).error();
  // The replay never fails once a snapshot exists: the snapshot has already accepted the plan.
  RunDocument doc = read_run(folder, *snapshot->plan, snapshot->events, {});
  // The view points into `doc`, which has to live until the layout is built.
  return prepare_layout_graph(*snapshot->plan, run_layout_view(doc), std::move(snapshot->cursor));
}

std::expected<SnapshotView, ObservationError> load_run_snapshot_view(const std::filesystem::path& folder,
                                                                     const TakeRunSnapshot& take_snapshot) {
  // Asked before the snapshot is taken. The other way round, a run ending between the two would
  // leave an unfinished record and a free lock, and `mark_stopped_run` would call it interrupted.
  const bool held = run_lock_held(folder);
  auto snapshot = take_snapshot(folder);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  SnapshotView out{std::move(*snapshot), std::nullopt};
  RunDocument doc = complete_artifacts(folder, read_run(folder, *out.snapshot.plan, out.snapshot.events, {}));
  if (core::stop_requested()) return std::unexpected(ObservationError{"unavailable", "The run record is unavailable."});
  mark_stopped_run(doc, held);
  LayoutReport layout = prepare_layout_graph(*out.snapshot.plan, run_layout_view(doc), out.snapshot.cursor);
  out.view = RunView{std::move(doc), std::move(layout)};
  return out;
}

IoResult<ArtifactFile> load_run_artifact(const std::filesystem::path& folder, std::string_view digest) {
  auto doc = open_run_folder(folder);
  if (!doc) return std::unexpected(std::move(doc).error());
  return read_artifact_bytes(*doc, folder, digest);
}

}  // namespace zu::viewer

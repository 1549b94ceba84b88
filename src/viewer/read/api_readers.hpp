#pragma once
// The whole-run reads behind the viewer's layout, snapshot and artifact routes. Each reads the run
// afresh (only a plan read before, byte for byte, may come from the snapshot's plan memo) and keeps
// nothing once it returns.

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "viewer/document/run_document.hpp"
#include "viewer/layout/layout_report.hpp"
#include "viewer/read/artifacts.hpp"
#include "viewer/read/observation.hpp"

namespace zu::viewer {

// The run could not be read into a run document; the route words the answer.
struct UnreadableRun {};

std::variant<LayoutReport, ObservationError, UnreadableRun> load_run_layout(const std::filesystem::path& folder,
                                                                            const TakeRunSnapshot& take_snapshot);

struct RunView {
  RunDocument document;  // its artifacts completed
  LayoutReport layout;
};
struct SnapshotView {
  RunSnapshot snapshot;
  std::optional<RunView> view;
};
std::expected<SnapshotView, ObservationError> load_run_snapshot_view(const std::filesystem::path& folder,
                                                                     const TakeRunSnapshot& take_snapshot);

IoResult<ArtifactFile> load_run_artifact(const std::filesystem::path& folder, std::string_view digest);

}  // namespace zu::viewer

#pragma once
// Exporting a finished run into a new self-contained folder: `manifest.json` with the disclosed view,
// the layout and the artifact list, and copies of the media artifacts under `artifacts/`. The run is
// held under its lock throughout and never written; the export is built in a hidden staging folder
// beside the destination and appears by one rename, whole or not at all.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "viewer/export/export_contents.hpp"
#include "viewer/read/observation.hpp"

namespace zu::viewer {

struct ExportRequest {
  std::filesystem::path run_folder;   // joined to the working directory by the caller
  std::filesystem::path destination;  // likewise
  std::string output;                 // the destination as the user wrote it
  Disclosure disclosure;
  std::string producer_version;
};

struct OmittedArtifact {
  std::string digest;
  std::string reason;  // "policy_excluded" or "unplaced_input"
};

struct ExportResult {
  std::string manifest_sha256;
  std::string output;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<OmittedArtifact> omitted_artifacts;
};

struct ExportError {
  std::string_view code;
  std::string_view message;
};

// Called with each artifact's digest once its place in the run folder has verified and before it is
// copied; tests use it to act at that moment. Empty in the program.
using ExportArtifactHook = std::function<void(std::string_view digest)>;

std::variant<ExportResult, ExportError> export_run_folder(const ExportRequest& request,
                                                          const TakeRunSnapshot& snapshot,
                                                          const ExportArtifactHook& after_artifact = {});

core::JsonValue export_result_to_value(const ExportResult& result);
core::JsonValue export_error_to_value(const ExportError& error);

// The exported file extension of a media type; none for a type that is not exported.
std::optional<std::string_view> media_extension(std::string_view kind);

std::string_view run_export_schema_text();

}  // namespace zu::viewer

namespace zu::viewer {

// A snapshot read straight from the folder's files: the plan and the complete readable lines of the
// log, at a cursor that names nothing, with no check of the plan. The program exports over the run
// side's own snapshot; tests use this one for folders whose plan is no full graph.
std::expected<RunSnapshot, ObservationError> snapshot_from_files(const std::filesystem::path& folder);

}  // namespace zu::viewer

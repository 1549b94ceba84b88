#pragma once
// The files a run recorded: found in recorded values, indexed by digest with the places where the run
// put a copy, and opened only after a fresh check of size and SHA-256 against the record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/store/content_store.hpp"
#include "viewer/document/run_document.hpp"
#include "viewer/read/run_file.hpp"

namespace zu::viewer {

struct FileReference {
  ViewArtifact artifact;
  std::optional<std::string> key;
};

// Appends the files an encoded value names: a file marker, and the files of list and collection markers.
void collect_files(const core::JsonValue& value, const std::optional<std::string>& key_hint,
                   std::vector<FileReference>& out);

// Where a recorded value's files were placed inside the run folder.
enum class Placement {
  Input,       // a step's with-values: inputs, whose bytes live in the content store
  NodeOutput,  // a step's outputs, under "files/"
  RunOutput,   // the workflow's outputs, under "outputs/"
};

// Adds the files of an object of values to the index, each with its candidate place; `step_folder`
// is the step instance's folder for NodeOutput.
void record_value_files(const core::JsonObject& values, Placement placement, std::string_view step_folder,
                        std::map<std::string, ArtifactEntry, std::less<>>& index);

// The candidate file opened at its start once its size and digest match the record, read through the
// caller's buffer.
IoResult<core::UniqueFd> verify_artifact(const std::filesystem::path& folder, std::string_view candidate,
                                         const ViewArtifact& artifact, const runtime::HashBuffer& buffer);

struct ArtifactFile {
  core::UniqueFd file;
  ViewArtifact artifact;
};
IoResult<ArtifactFile> read_artifact_bytes(const RunDocument& document, const std::filesystem::path& folder,
                                           std::string_view digest);
IoResult<ArtifactFile> read_artifact_bytes(const RunDocument& document, const std::filesystem::path& folder,
                                           std::string_view digest, const runtime::HashBuffer& buffer);

struct RecordedArtifact {
  ViewArtifact artifact;
  bool placed = false;
};
std::vector<RecordedArtifact> list_recorded_artifacts(const RunDocument& document);

inline constexpr std::string_view kSizeDiffers = "artifact size differs from its record";
inline constexpr std::string_view kDigestDiffers = "artifact digest differs from its record";
inline constexpr std::string_view kNotRecorded = "artifact is not recorded in this run";
inline constexpr std::string_view kUnavailable = "recorded artifact bytes are unavailable";

}  // namespace zu::viewer

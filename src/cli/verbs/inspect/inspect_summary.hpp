#pragma once
// A run's summary worked out from its plan and recorded events alone: the run's state, each step's
// state, error, cache word, waited-for route and placed files; and the check of placed files against
// their recorded digests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/verbs/inspect/inspect_report.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

struct InspectSummary {
  std::string workflow;
  std::vector<InspectStep> steps;
  std::optional<std::string> name;
  std::optional<std::string> created_at;
  std::optional<core::JsonValue> charged_usd;  // as recorded by the last terminal event
  std::string state;                           // planned, unfinished, succeeded, failed or cancelled
  std::optional<std::string> stopped;          // why the last terminal event says the run stopped early
  bool stand_in = false;
};

// `plan` is a checked plan document; events in file order. Malformed members are skipped.
InspectSummary summarize_run(const core::JsonValue& plan, const std::vector<core::JsonValue>& events);

// The placed files of one `node_finished` event's outputs, in the instance's step folder.
std::vector<InspectFile> finished_step_files(std::string_view step_folder, const core::JsonValue& outputs);

// A placed file whose bytes differ from the digest recorded for it.
struct DifferingFile {
  std::filesystem::path path;
  std::string digest;
};

struct Verification {
  std::vector<std::string> problems;
  std::uint64_t checked = 0;
  std::vector<DifferingFile> differing;
};

// Every placed file read whole and hashed; "<id>: <path> differs from its recorded digest" or
// "<id>: <path> is missing" (absent, not a regular file, unreadable).
Verification verify_placed_files(const std::filesystem::path& folder, const std::vector<InspectStep>& steps);

// A placed file of a workflow output, named "outputs.<output>" in the verification's words.
struct InspectOutputFile {
  std::string label;
  InspectFile file;
};
// The files of the workflow's outputs where the run placed them, as the last run_finished records them;
// none before a run has finished.
std::vector<InspectOutputFile> recorded_output_files(const std::vector<core::JsonValue>& events);
// The step files, then the outputs' files, each read whole and hashed, in the same words.
Verification verify_placed_files(const std::filesystem::path& folder, const std::vector<InspectStep>& steps,
                                 const std::vector<InspectOutputFile>& outputs);

// The document of `inspect --json`.
core::JsonValue summary_json(const InspectSummary& summary, const std::string& folder_display,
                             const std::optional<Verification>& verification);

// The text lines of `inspect`; `folder_title` names the run when it has no name.
std::vector<std::string> summary_lines(const InspectSummary& summary, const std::string& folder_title,
                                       const std::optional<Verification>& verification);

}  // namespace zu::cli

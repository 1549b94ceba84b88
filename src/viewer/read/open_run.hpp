#pragma once
// The entries of the read model: a run folder on disk read into its document, a document's recorded
// files checked against the folder, and the document of a run being exported. Reads never write into
// the run folder, never take its lock and never open the content store.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/folder/io_error.hpp"
#include "runtime/observation/plan_memo.hpp"
#include "viewer/document/run_document.hpp"

namespace zu::viewer {

// With a memo, a plan.json whose bytes were read before is not parsed again.
runtime::IoResult<RunDocument> open_run_folder(const std::filesystem::path& folder,
                                               runtime::PlanMemo* memo = nullptr);
// Whether the read model opens a folder whose plan.json parses to `plan`, its bytes being UTF-8.
bool is_supported_plan(const core::JsonValue& plan);
// `open_run_folder(folder)->state` of a folder whose plan it opens, the plan's "plan" member being
// `plan_digest`, read from the log alone.
runtime::IoResult<std::string> read_run_state(const std::filesystem::path& folder,
                                              const std::string* plan_digest);
// Fills `artifacts` in digest order, each available when one of its places verifies.
RunDocument complete_artifacts(const std::filesystem::path& folder, RunDocument document);
// The plan's plain values wrapped as {"value": v} so that they read like recorded values.
core::JsonValue wrap_plain_values(const core::JsonValue& plan);
RunDocument read_export_run(const std::filesystem::path& folder, const core::JsonValue& plan,
                            const std::vector<core::JsonValue>& events);

inline constexpr std::string_view kPlanNotJson = "plan.json is not valid JSON";
inline constexpr std::string_view kNoSupportedPlan = "folder has no supported ZU plan";
inline constexpr std::string_view kUnfinishedTailWarning = "An unfinished event tail is ignored until it is complete.";
inline constexpr std::string_view kUnreadableLineWarning =
    "The event log contains an unreadable line; only its readable prefix is shown.";
inline constexpr std::string_view kUnavailableFilesWarning =
    "Some recorded files are unavailable in this run folder. This viewer does not open a project cache.";

}  // namespace zu::viewer

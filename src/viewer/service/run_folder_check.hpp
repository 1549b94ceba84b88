#pragma once
// Whether a folder is a run folder the catalog may serve, and its identity: the digest of the recorded
// plan and the first event less its name and start time, the same for the life of a run and different
// once the folder holds another run. Also the title, workflow reference and start time shown for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "viewer/records/catalog_record.hpp"
#include "viewer/service/local_project.hpp"

namespace zu::viewer {

struct RunFolderCheck {
  std::string identity;
  std::string title;
  std::string created_at;
  std::optional<CatalogWorkflow> workflow;
  std::optional<std::string> name;
};

inline constexpr std::size_t kRecordLimit = 16 * 1024 * 1024;

inline constexpr std::string_view kRunFolderUnavailable = "The registered run folder is unavailable.";
inline constexpr std::string_view kPlanTooLarge = "The recorded plan is too large.";
inline constexpr std::string_view kPlanUnreadable = "The recorded plan cannot be read.";
inline constexpr std::string_view kNoInitialEvent = "The run has no complete initial event.";
inline constexpr std::string_view kInitialEventUnreadable = "The initial run event cannot be read.";
inline constexpr std::string_view kNoRunStarted = "The run has no initial run_started event.";
inline constexpr std::string_view kOtherPlan = "The initial event belongs to another plan.";
inline constexpr std::string_view kRunPathNotUtf8 = "The run folder path is not valid UTF-8.";

// The check's first steps, which look only at the folder's own place: a directory, canonical, no link.
IoResult<void> check_run_folder_place(const std::filesystem::path& folder);
// Whether that check passes, in one lookup where the kernel resolves the path without links (the
// listing asks it of every folder each time it answers), else by the check itself.
bool is_run_folder_place(const std::filesystem::path& folder);
// What the read model makes of the plan a check read: whether it opens the folder, and the plan's
// "plan" member when it is a text.
struct CheckedPlanFacts {
  bool readable = false;
  std::optional<std::string> digest;
};
// `folder` must be canonical. With `plan`, what the read model makes of the same plan.json bytes.
IoResult<RunFolderCheck> verify_run_folder(const std::filesystem::path& folder,
                                           CheckedPlanFacts* plan = nullptr);
// The identity of the folder a path names (made canonical first).
IoResult<std::string> unregister_run_folder(const std::filesystem::path& folder);

std::string plan_title(const core::JsonValue& plan);
std::optional<CatalogWorkflow> plan_workflow_ref(const core::JsonValue& plan);
bool is_valid_workflow_ref(const CatalogWorkflow& workflow);
std::optional<std::string> normalize_created_at(std::string_view text);

}  // namespace zu::viewer

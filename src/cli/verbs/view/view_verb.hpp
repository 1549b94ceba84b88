#pragma once
// `view`: one plan (a workflow target planned as `plan` plans it, or a plan document saved to a file)
// or one recorded run, served in a viewer of the invocation's own until Ctrl-C ends the program. It
// never starts a run and never admits a paid call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

inline constexpr const char* kFlagsNeedTarget =
    "workflow input flags require a workflow target; --run and --plan only read recorded data";
inline constexpr const char* kSavedPlanNotJson = "saved plan is not valid JSON";

struct ViewOps {
  std::function<core::Result<core::JsonValue>(const PlanArgs&)> plan_for_view;
  // Serves until the viewer fails.
  std::function<core::Result<void>(std::optional<core::JsonValue> plan, std::optional<std::filesystem::path> run,
                                   std::uint16_t port, bool open)>
      view_block_on;
};

// The document to serve, read or planned from the arguments; none when only a run folder (or nothing)
// is named.
core::Result<std::optional<core::JsonValue>> view_document(const ViewArgs& args, const ViewOps& ops);

VerbResult view_verb(ViewArgs args, const ViewOps& ops);
VerbResult view_verb(ViewArgs args);

}  // namespace zu::cli

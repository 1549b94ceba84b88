// Groups: inline groups (`steps:`, with or without `regenerate:`) and imported workflows.

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/text/text.hpp"

namespace zu::core {

// Until the group pipeline is part of planning, a group step is refused rather than planned empty.
void Expansion::expand_inline_group(const StepBuild& build, std::size_t record, std::size_t, const std::string&) {
  record_problem(build.declared_path, "groups (steps:) are not planned yet");
  steps_[record].state = RecordState::Skipped;
}

void Expansion::expand_group(const StepBuild& build, std::size_t record, std::size_t, const std::string&,
                             const std::shared_ptr<const LoadedWorkflow>&) {
  record_problem(build.declared_path, "workflows used as steps are not planned yet");
  steps_[record].state = RecordState::Skipped;
}

// Members of groups are read through their frames, which the group pipeline makes; a group step is
// refused before any reference to it is made, so these answers are never seen until then.

ExprResult Expansion::group_member(std::size_t, const StepReference&, std::string_view field) {
  return std::unexpected(fmt::format("{} of a group is not planned yet", quote(field)));
}

ExprResult Expansion::regenerating_member(const RegeneratingGroupReference&, std::string_view field) {
  return std::unexpected(fmt::format("{} of a regenerating group is not planned yet", quote(field)));
}

}  // namespace zu::core

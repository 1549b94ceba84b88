// Groups: inline groups (`steps:`, with or without `regenerate:`) and imported workflows.

#include "core/expand/expansion.hpp"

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

}  // namespace zu::core

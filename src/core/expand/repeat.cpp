// The repeat stage of entering a step, between opening it and expanding its instances.

#include "core/expand/expansion.hpp"

namespace zu::core {

void Expansion::expand_repeat(const StepBuild& build, std::size_t record) {
  const Step& step = *build.step;
  const bool repeats = step.matrix.has_value() || (step.for_each && !step.for_each->is_null());
  if (!repeats) {
    expand_instance(build, record);
    return;
  }
  // Repeated steps are expanded item by item by the repeat pipeline; until it is part of planning,
  // such a step is refused rather than planned as one instance.
  record_problem(build.declared_path, "for_each: and matrix: are not planned yet");
  steps_[record].state = RecordState::Skipped;
}

}  // namespace zu::core

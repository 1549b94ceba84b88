// The repeat stage of entering a step, between opening it and expanding its instances.

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/text/text.hpp"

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

// Reading a repeated step is the repeat pipeline's too. A repeated step is refused before any reference
// to it is made, so these answers are never seen while that pipeline is not part of planning.

ExprResult Expansion::every_of(std::size_t, const StepReference&) {
  return std::unexpected(std::string(".* of a repeated step is not planned yet"));
}

ExprResult Expansion::every_member(std::size_t, const EveryReference&, std::string_view field) {
  return std::unexpected(fmt::format("{} of every instance is not planned yet", quote(field)));
}

ExprResult Expansion::every_value(const EveryReference&) {
  return std::unexpected(std::string("a collection of a repeated step is not planned yet"));
}

ExprResult Expansion::repeat_index(std::size_t, const StepReference&, const Value&) {
  return std::unexpected(std::string("[key] of a repeated step is not planned yet"));
}

ExprResult Expansion::repeat_pending_index(const RepeatReference&, const Value&) {
  return std::unexpected(std::string("[key] of a repeated step is not planned yet"));
}

}  // namespace zu::core

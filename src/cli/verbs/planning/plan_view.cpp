/*
 * Hands the plan document over to the blocking viewer, whose result becomes the caller's.
 */
#include "cli/verbs/planning/plan_view.hpp"

#include "cli/verbs/view_hooks/foreground_viewer.hpp"

namespace zu::cli {

core::Result<void> serve_plan_in_foreground(core::JsonValue document, bool open) {
  return view_block_on(std::move(document), std::nullopt, 0, open);
}

}  // namespace zu::cli

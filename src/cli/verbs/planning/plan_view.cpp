#include "cli/verbs/planning/plan_view.hpp"

namespace zu::cli {

ServiceRegistration register_plan_with_service(const core::Project&, const core::JsonValue&) {
  return core::ErrorRecord{kNoProjectService, core::ErrorClass::Command};
}

core::Result<void> serve_plan_in_foreground(core::JsonValue, bool) {
  return core::fail(core::ErrorClass::Command, kNoForegroundViewer);
}

}  // namespace zu::cli

/*
 * Binds the runtime's snapshot and observe calls to one plan memo, which both closures and the
 * returned struct hold by shared pointer, so it lives until the last of them is gone.
 */
#include "viewer/lib/run_observation.hpp"

#include "runtime/observation/observation.hpp"

namespace zu::viewer {

RunObservation run_folder_observation() {
  RunObservation observation;
  auto plans = std::make_shared<runtime::PlanMemo>();
  observation.plans = plans;
  observation.snapshot = [plans](const std::filesystem::path& folder) {
    return runtime::snapshot_run(folder, plans.get());
  };
  observation.observe = [plans](const std::filesystem::path& folder, const std::optional<std::string>& after,
                                std::uint64_t limit) {
    // Only a view of the text in `after`, so it must not outlive this call.
    std::optional<std::string_view> cursor;
    if (after) cursor = *after;
    return runtime::observe_run(folder, cursor, limit, plans.get());
  };
  return observation;
}

}  // namespace zu::viewer

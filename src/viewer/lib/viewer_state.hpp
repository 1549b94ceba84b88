#pragma once
// What one viewer router shows and the shared, never-changed state its guard and handlers read: the
// bound authority, the route base put before artifact URLs, and the target (a plan held once, or a
// run folder read again by every request). Beside it, what the handlers need from outside: the pool
// for blocking work and the run driver's observation of a run folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "runtime/observation/plan_memo.hpp"
#include "viewer/http/blocking_pool.hpp"
#include "viewer/lib/page_activity.hpp"
#include "viewer/lib/shared_reads.hpp"
#include "viewer/read/observation.hpp"

namespace zu::viewer {

struct PlanTarget {
  std::shared_ptr<const core::JsonValue> plan;  // validated once, shared read-only
};
struct RunTarget {
  std::filesystem::path folder;  // canonical
};
using ViewerTarget = std::variant<PlanTarget, RunTarget>;

struct ViewerState {
  std::string authority;   // "127.0.0.1:<port>"
  std::string route_base;  // empty for an invocation's own viewer
  ViewerTarget target;

  const RunTarget* run() const { return std::get_if<RunTarget>(&target); }
  const PlanTarget* plan() const { return std::get_if<PlanTarget>(&target); }
};

// A batch of events after a cursor (from the start without one), at most `limit` of them.
using ObserveRun = std::function<std::expected<EventBatch, ObservationError>(
    const std::filesystem::path& folder, const std::optional<std::string>& after, std::uint64_t limit)>;

// The run driver's two reads of a run folder at one moment.
struct RunObservation {
  TakeRunSnapshot snapshot;
  ObserveRun observe;
  // The plans its reads have met, for the run document's read to meet them too; may be null.
  std::shared_ptr<runtime::PlanMemo> plans;
};

// Held by reference: the pool must outlive every router built over it.
struct ViewerServices {
  BlockingPool* pool = nullptr;
  RunObservation observation;
  std::shared_ptr<SharedReads> reads = std::make_shared<SharedReads>();
  // Told of every observation answer, where the viewer's owner waits on pages before it ends; may be null.
  std::shared_ptr<PageActivity> activity;
};

}  // namespace zu::viewer

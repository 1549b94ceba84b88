#pragma once
// The observation documents as the viewer serves them (the run side's own, shared), the query of the
// events route, and the one thing the whole-run readers need of the run driver: a way to take a
// snapshot.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/observation/observation_documents.hpp"

namespace zu::viewer {

using runtime::EventBatch;
using runtime::event_batch_to_value;
using runtime::observation_error_to_value;
using runtime::ObservationError;
using runtime::run_snapshot_to_value;
using runtime::RunSnapshot;

// Takes the observation snapshot of a canonical run folder (the run driver's snapshot).
using TakeRunSnapshot =
    std::function<std::expected<RunSnapshot, ObservationError>(const std::filesystem::path& folder)>;

struct ObservationQuery {
  std::optional<std::string> after;
  std::optional<std::string> limit;
};
// From the URL query's pairs in order; none when `after` or `limit` is named twice.
std::optional<ObservationQuery> read_observation_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zu::viewer

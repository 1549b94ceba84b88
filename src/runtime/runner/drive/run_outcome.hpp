#pragma once
// What a run that reached its terminal event hands the run verb.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/money/money.hpp"
#include "core/value/value.hpp"

namespace zu::runtime {

struct RunOutcome {
  std::string folder;
  std::vector<std::pair<std::string, std::optional<std::string>>> failed;  // (instance id, reason)
  core::ValueObject outputs;
  std::optional<std::string> stopped;
  core::Usd charged_usd;
  bool ok = false;
  bool incomplete = false;
  bool interrupted = false;  // only for a run that ended with `run_cancelled`
};

}  // namespace zu::runtime

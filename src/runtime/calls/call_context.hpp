#pragma once
// What the call layer knows of the step that calls, and what one step attempt's calls count between
// them: the calls per capability against what the step declared, and the total they charged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/routes/route.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/budget/budget_ledger.hpp"
#include "runtime/budget/call_budget.hpp"
#include "runtime/store/records/record_frame.hpp"

namespace zu::runtime {

// Names to values, in insertion order, looked up by any text.
template <class T>
using NameTable = tsl::ordered_map<std::string, T, core::JsonKeyHash, core::JsonKeyEqual>;

// A route bound to a capability at planning, with its fingerprint.
struct StepRoute {
  std::shared_ptr<const core::Route> route;
  std::string fingerprint;
};

struct StepCallContext {
  std::string id;
  std::string path;
  std::string step;
  std::string type_name;
  Take take;
  NameTable<std::uint32_t> declared_calls;  // capability to the most calls
  NameTable<StepRoute> routes;            // capability to its bound route
  // The step's own concurrency per capability; an entry without a limit means no limit.
  NameTable<std::optional<std::uint32_t>> concurrency;
  std::vector<StepBudget> budgets;
  std::optional<StopSignal> stop;  // the caller's handle (a capability node's attempt signal)
};

class StepCallTally {
 public:
  // Counts a call of the capability when its count is below the bound; false when it was not.
  bool count_call(std::string_view capability, std::uint32_t bound);
  StepCharge& charge() { return charge_; }
  const StepCharge& charge() const { return charge_; }

 private:
  std::mutex mutex_;
  NameTable<std::uint32_t> counts_;
  StepCharge charge_;
};

inline void add_step_charge(StepCallTally& tally, core::Usd amount) { tally.charge().add(amount); }
inline std::optional<core::Usd> read_step_charge(const StepCallTally& tally) { return tally.charge().read(); }

}  // namespace zu::runtime

#pragma once
// The run's event log as the budget ledger writes to it: one append of an event kind with its own
// members, returning the line written. The run's log implements it beside the other views of itself.

#include <string_view>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::runtime {

class LedgerEventLog {
 public:
  virtual ~LedgerEventLog() = default;
  virtual core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) = 0;
};

}  // namespace zu::runtime

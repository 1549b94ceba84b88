#pragma once
// The provider part of the doctor report: where each key comes from, whether `.env` and the base-URL
// variables are usable, and every route the project can use with its availability. Problems become
// rows; only a route table that cannot be read ends the report.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/project/project_file.hpp"
#include "core/util/environment.hpp"
#include "providers/codex/codex_status.hpp"
#include "providers/keys/provider_keys.hpp"
#include "runtime/calls/adapter_registry.hpp"
#include "runtime/protocol/verb_rows.hpp"

namespace zu::cli {

struct ProviderReport {
  std::vector<std::string> rows;  // "keys", "key" and "route" rows in order
  bool problem = false;           // some "keys" row was made
  providers::KeyTable keys;
  std::shared_ptr<const runtime::AdapterRegistry> registry;
  std::set<providers::KeySlot> present;
};

core::Result<ProviderReport> keys_report(const core::Project& project, const core::EnvironmentSource& environment);

// Whether the report's registry and keys serve the route now, as doctor's rows word it.
runtime::RouteAvailability route_row_availability(const ProviderReport& report, const core::Route& route,
                                                  const core::EnvironmentSource& environment);

}  // namespace zu::cli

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
#include "providers/keys/base_urls.hpp"
#include "providers/keys/provider_keys.hpp"
#include "runtime/calls/adapter_registry.hpp"

namespace zu::cli {

// What the report asks of the provider framework; tests substitute their own.
class ProviderReportOps {
 public:
  virtual ~ProviderReportOps() = default;
  virtual std::expected<providers::ProviderKeys, std::string> load_keys(const core::EnvironmentSource& environment,
                                                                         const std::filesystem::path& dotenv) const;
  virtual std::expected<providers::BaseUrls, std::string> base_urls(const providers::ProviderKeys& keys,
                                                                    const providers::KeyTable& table) const;
  // The registry doctor looks routes up in: every adapter, over a setup that sends nothing.
  virtual std::shared_ptr<const runtime::AdapterRegistry> registry(const providers::KeyTable& table,
                                                                   const providers::BaseUrls& urls,
                                                                   const core::EnvironmentSource& environment) const;
  virtual providers::RouteAvailability availability(const runtime::AdapterRegistry& registry,
                                                    const std::set<providers::KeySlot>& present,
                                                    std::string_view capability, std::string_view provider,
                                                    const core::EnvironmentSource& environment) const;
};

const ProviderReportOps& real_provider_report_ops();

struct ProviderReport {
  std::vector<std::string> rows;  // "keys", "key" and "route" rows in order
  bool problem = false;           // some "keys" row was made
  providers::KeyTable keys;
  std::shared_ptr<const runtime::AdapterRegistry> registry;
  std::set<providers::KeySlot> present;
};

core::Result<ProviderReport> keys_report(const core::Project& project, const core::EnvironmentSource& environment,
                                         const ProviderReportOps& ops);

}  // namespace zu::cli

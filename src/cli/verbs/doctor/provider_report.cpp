#include "cli/verbs/doctor/provider_report.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "cli/verbs/doctor/doctor_rows.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/routes/project_routes.hpp"
#include "providers/codex/codex_locate.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/build_registry.hpp"
#include "providers/transport/offline_transport.hpp"
#include "providers/transport/url/parsed_url.hpp"

namespace zu::cli {

namespace {

// The registry doctor looks routes up in: every adapter, over a setup that sends nothing.
std::shared_ptr<const runtime::AdapterRegistry> offline_registry(const providers::KeyTable& table,
                                                                 const providers::BaseUrls& urls,
                                                                 const core::EnvironmentSource& environment) {
  providers::ProviderSetup setup = providers::offline_provider_setup(table);
  setup.base_urls = urls;
  setup.codex = providers::codex_setting(providers::network_enabled(environment), environment);
  return providers::build_provider_registry(setup);
}

}  // namespace

core::Result<ProviderReport> keys_report(const core::Project& project, const core::EnvironmentSource& environment) {
  ProviderReport report;
  auto problem = [&](std::string text) {
    report.rows.push_back(format_label_row("keys", text));
    report.problem = true;
  };
  providers::ProviderKeys keys;
  if (auto loaded = providers::load_provider_keys(environment, project.root / ".env")) {
    keys = std::move(*loaded);
  } else {
    const std::string& text = loaded.error();
    problem(text.starts_with(".env") ? text : ".env: " + text);
    for (std::string_view name : providers::kProviderVariables) {
      if (auto value = environment.get(name)) keys.set(name, *value, providers::KeySource::Environment);
    }
  }
  report.keys = providers::build_key_table(keys);
  providers::BaseUrls urls = providers::default_base_urls();
  if (auto checked = providers::provider_base_urls(keys, report.keys, &providers::check_base_url)) {
    urls = std::move(*checked);
  } else {
    problem(checked.error());
  }
  KeySources sources;
  for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot) {
    if (auto source = providers::key_source(report.keys, slot)) {
      sources.emplace(slot, *source);
      report.present.insert(slot);
    }
  }
  for (auto& row : provider_key_rows(sources)) report.rows.push_back(std::move(row));

  auto builtin = core::builtin_route_table();
  if (!builtin) return core::fail(core::ErrorClass::Routes, builtin.error());
  ZU_TRY(table, core::read_project_route_tables(project.root, project.route_tables, *builtin, {}));

  report.registry = offline_registry(report.keys, urls, environment);
  std::vector<const core::Route*> routes;
  routes.reserve(table.size());
  for (const auto& [key, route] : table) routes.push_back(&route);
  std::vector<std::tuple<std::string, std::string, std::string>> lines;
  lines.reserve(routes.size());
  for (const auto* route : routes) {
    const auto available =
        providers::route_availability(*report.registry, report.present, route->capability, route->provider, environment);
    lines.emplace_back(route->capability, core::format_route(*route),
                       format_label_row("route", fmt::format("{} {} {}", route->capability, core::format_route(*route),
                                                             providers::route_availability_text(available))));
  }
  std::sort(lines.begin(), lines.end());
  for (auto& [capability, route, row] : lines) report.rows.push_back(std::move(row));
  return report;
}

}  // namespace zu::cli

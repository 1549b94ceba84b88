/*
 * Collects what doctor tells about providers: it loads the keys, settles the base URLs, builds an
 * adapter registry that sends nothing and asks it about the routes in the project's table.
 * Unusable keys or URLs become rows and the work goes on with a fallback, while an unreadable
 * route table returns an error. The report keeps the registry and the present slots because
 * route_row_availability needs both, also when the caller asks about further routes later.
 */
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
#include "providers/transport/parsed_url.hpp"
#include "providers/transport/transport.hpp"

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
    // Keys set in the environment still count when .env cannot be loaded, so the key rows and
    // route availability are judged by them.
    for (std::string_view name : providers::kProviderVariables) {
      if (auto value = environment.get(name)) keys.set(name, *value, providers::KeySource::Environment);
    }
  }
  report.keys = providers::build_key_table(keys);
  providers::BaseUrls urls = providers::default_base_urls();
  // If the check fails, urls keeps the defaults, so the registry can still be built and the routes
  // still get rows.
  if (auto checked = providers::provider_base_urls(keys, report.keys, &providers::check_base_url)) {
    urls = std::move(*checked);
  } else {
    problem(checked.error());
  }
  KeySources sources;
  for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot) {
    // sources feeds the key rows and present feeds the route checks; filling both from one lookup
    // keeps them in agreement.
    if (auto source = providers::key_source(report.keys, slot)) {
      sources.emplace(slot, *source);
      report.present.insert(slot);
    }
  }
  for (auto& row : provider_key_rows(sources)) report.rows.push_back(std::move(row));

  auto builtin = core::builtin_route_table();
  if (!builtin) return core::fail(core::ErrorClass::Routes, builtin.error());
  ZU_TRY(table, core::read_project_route_tables(project.root, project.route_tables, *builtin, {}));

  // Has to be set before the loop below, since route_row_availability dereferences
  // report.registry.
  report.registry = offline_registry(report.keys, urls, environment);
  std::vector<const core::Route*> routes;
  routes.reserve(table.size());
  for (const auto& [key, route] : table) routes.push_back(&route);
  std::vector<std::tuple<std::string, std::string, std::string>> lines;
  lines.reserve(routes.size());
  for (const auto* route : routes) {
    const auto available = route_row_availability(report, *route, environment);
    lines.emplace_back(route->capability, core::format_route(*route),
                       format_label_row("route", fmt::format("{} {} {}", route->capability, core::format_route(*route),
                                                             runtime::route_availability_text(available))));
  }
  // Tuples sort by capability, then route text, then the row itself, so the order of the table
  // does not show.
  std::sort(lines.begin(), lines.end());
  for (auto& [capability, route, row] : lines) report.rows.push_back(std::move(row));
  return report;
}

runtime::RouteAvailability route_row_availability(const ProviderReport& report, const core::Route& route,
                                                  const core::EnvironmentSource& environment) {
  const providers::RouteAvailability a =
      providers::route_availability(*report.registry, report.present, route, environment);
  if (std::holds_alternative<providers::RouteAvailability::Servable>(a.value)) return runtime::RouteServable{};
  if (const auto* none = std::get_if<providers::RouteAvailability::NoAdapter>(&a.value))
    return runtime::RouteNoAdapter{none->contract, none->named};
  if (const auto* k = std::get_if<providers::RouteAvailability::NoKey>(&a.value))
    return runtime::RouteNoKey{std::string(providers::key_variable_name(k->slot))};
  // The three other kinds are handled above. std::get throws on anything but NotInstalled, so a
  // new kind needs a branch before this line.
  return runtime::RouteNotInstalled{std::get<providers::RouteAvailability::NotInstalled>(a.value).tool};
}

}  // namespace zu::cli

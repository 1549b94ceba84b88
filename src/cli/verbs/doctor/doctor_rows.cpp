/*
 * Turns key sources and counted route needs into labelled rows for the doctor report. Nothing is
 * looked up here beyond the given table: key sources, needs and the availability function come
 * from the caller, and route_needs gathers the missing flag while it builds one row for each need.
 */
#include "cli/verbs/doctor/doctor_rows.hpp"

#include <fmt/format.h>

#include "cli/print/print.hpp"

namespace zu::cli {

std::vector<std::string> provider_key_rows(const KeySources& sources) {
  std::vector<std::string> rows;
  for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot) {
    const auto found = sources.find(slot);
    std::string_view status = "missing";
    if (found != sources.end()) {
      status = found->second == providers::KeySource::Environment ? "present (environment)" : "present (.env)";
    }
    rows.push_back(format_label_row("key", fmt::format("{} {}", providers::key_variable_name(slot), status)));
  }
  return rows;
}

namespace {

// "uses" in ten columns, then "<capability> <availability> (<n> step|steps)".
std::string route_need_row(const std::string& capability, const std::optional<std::string>& route, std::size_t count,
                           const core::RouteTable& table, const RouteAvailabilityOf& availability, bool& missing) {
  // A need is unmet in three cases: no route is bound, the table has no such entry, or the entry's
  // availability is not RouteServable. missing is only ever set to true here, so one unmet need
  // stays recorded over later rows that can be served.
  std::string text;
  if (!route) {
    text = "no route";
    missing = true;
  } else if (auto entry = core::find_route_entry(table, capability, *route)) {
    const runtime::RouteAvailability served = availability(**entry);
    if (!std::holds_alternative<runtime::RouteServable>(served)) missing = true;
    text = *route + " " + runtime::route_availability_text(served);
  } else {
    text = fmt::format("{} not in the catalog", *route);
    missing = true;
  }
  return format_label_row("uses", fmt::format("{} {} ({} {})", capability, text, count, count == 1 ? "step" : "steps"));
}

}  // namespace

RouteNeedRows route_needs(const RouteNeeds& needs, const core::RouteTable& table, const RouteAvailabilityOf& availability) {
  RouteNeedRows out;
  for (const auto& [key, count] : needs) {
    out.rows.push_back(route_need_row(key.first, key.second, count, table, availability, out.missing));
  }
  return out;
}

}  // namespace zu::cli

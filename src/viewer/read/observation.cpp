/*
 * Picks `after` and `limit` out of a URL query's pairs as raw text; other names are skipped, and
 * an empty value still counts as given.
 */
#include "viewer/read/observation.hpp"

namespace zu::viewer {

std::optional<ObservationQuery> read_observation_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ObservationQuery query;
  for (const auto& [name, value] : pairs) {
    std::optional<std::string>* member = name == "after" ? &query.after : name == "limit" ? &query.limit : nullptr;
    if (!member) continue;
    if (*member) return std::nullopt;
    *member = value;
  }
  return query;
}

}  // namespace zu::viewer

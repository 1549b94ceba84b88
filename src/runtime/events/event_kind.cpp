/*
 * Finds a kind by its exact name; the table index is the enum value.
 */
#include "runtime/events/event_kind.hpp"

namespace zu::runtime {

std::optional<RunEventKind> run_event_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRunEventKindNames.size(); ++i)
    if (kRunEventKindNames[i] == name) return static_cast<RunEventKind>(i);
  return std::nullopt;
}

}  // namespace zu::runtime

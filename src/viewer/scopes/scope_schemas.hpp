#pragma once
// The validators composed from the carried schemas' definitions: scope metadata and its node
// bindings, the expansion lists a scope update records, and a list of pending repeats. Each is built
// on first use, once per process, and then shared read-only by every thread.

#include "core/json/json.hpp"

namespace zu::viewer {

// A list of scopes and an object of node bindings against the scope and interface-binding definitions.
bool scope_metadata_fits(const core::JsonValue& scopes, const core::JsonValue& bindings);
// A scope update's `instances` and `pending` (both optional) against the event log's definitions.
bool expansion_lists_fit(const core::JsonValue& event);
// An array of pending repeats against the run document's definition.
bool pending_list_fits(const core::JsonValue& value);

}  // namespace zu::viewer

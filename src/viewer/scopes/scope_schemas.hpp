#pragma once
// The three validators composed from the carried schemas' definitions: scope metadata with its node
// bindings, the expansion lists a scope update records, and a list of pending repeats. Each is built
// on first use, once per process, and then shared read-only by every thread.

#include "core/json/json.hpp"

namespace zu::viewer {

// {"scopes": ..., "bindings": ...} against the scope and interface-binding definitions.
bool scope_metadata_fits(const core::JsonValue& value);
// A scope update's `instances` and `pending` (both optional) against the event log's definitions.
bool expansion_lists_fit(const core::JsonValue& event);
// An array of pending repeats against the run document's definition.
bool pending_list_fits(const core::JsonValue& value);

}  // namespace zu::viewer

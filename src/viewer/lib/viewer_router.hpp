#pragma once
// The viewer router: the API routes, the artifact route, the API catch-all and the web application's
// files, all under the loopback guard; and the check a plan passes before a viewer shows it.

#include <optional>
#include <string>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "viewer/http/router.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

// The plan checked against the carried zu-graph-v1 schema (label "plan") and for consistent scope and
// interface metadata; an invalid-data error carries the report.
core::Result<ViewerTarget> validate_plan_graph(core::JsonValue document);
// The same check of a plan the caller keeps.
core::Result<void> check_plan_graph(const core::JsonValue& document);

// The router over one shared, immutable state. The pool in `services` must outlive it. With a secret,
// every API request must carry it (the owner gate, inside the loopback guard) and the page and its
// files answer anyone; without one the caller's own router has checked it already.
Router build_viewer_router(std::string authority, std::string route_base, ViewerTarget target,
                           ViewerServices services, std::optional<std::string> secret);

}  // namespace zu::viewer

#pragma once
// What a node reports while it runs: node facts and annotation marks, kept in the step's session
// until its answer is accepted, and progress lines, written on the session's line sink.

#include <optional>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/calls/host_run_router.hpp"

namespace zu::runtime {

class HostSession;

HostAnswer serve_fact(HostSession& session, core::JsonValue params);
HostAnswer serve_annotate(HostSession& session, core::JsonValue params);
// Only "progress" for the session's own run while it is open; anything else is dropped.
void serve_progress(const HostSession& session, std::string_view method, const std::optional<core::JsonValue>& params);

}  // namespace zu::runtime

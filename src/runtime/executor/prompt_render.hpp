#pragma once
// `prompt.render`: one of the node type's declared resources rendered as a template over the values
// the node sends (first) and the step's own param values, and the conversion of a value a node sent
// into an engine value, files resolved through the step's file table.

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/calls/host_run_router.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

class HostSession;

HostAnswer serve_prompt_render(HostSession& session, core::JsonValue params);

}  // namespace zu::runtime

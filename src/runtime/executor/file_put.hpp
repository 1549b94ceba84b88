#pragma once
// `file.put`: a file a node made during its run, from its work folder, base64 bytes or a JSON value,
// copied into the content store, described, entered in the step's file table and answered with its
// file reference. A work file is checked and stored through one descriptor, so the file checked is
// the file stored.

#include "core/json/json.hpp"
#include "runtime/calls/host_run_router.hpp"

namespace zu::runtime {

class HostSession;

HostAnswer serve_file_put(HostSession& session, core::JsonValue params);

}  // namespace zu::runtime

#pragma once
// The project service's catalog behind the run scan's catalog interface.

#include "cli/verbs/runs_scan.hpp"

namespace zu::cli {

const RunCatalog& service_run_catalog();

}  // namespace zu::cli

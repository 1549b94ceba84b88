// The schema the program carries for export manifests; every object admits further members.

#include <string_view>

#include "viewer/export/run_export.hpp"

namespace zu::viewer {

// Embedded by the build from zu-run-export-v1.schema.json beside this file.
extern const std::string_view kRunExportSchema;

std::string_view run_export_schema_text() { return kRunExportSchema; }

}  // namespace zu::viewer

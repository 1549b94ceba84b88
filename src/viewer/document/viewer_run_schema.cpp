// The schema the program carries for its run document; its `$defs` also serve the checks of display
// scopes, interface bindings and pending repeats.

#include <string_view>

#include "viewer/document/run_document.hpp"

namespace zu::viewer {

// Embedded by the build from zu-viewer-run-v1.schema.json beside this file.
extern const std::string_view kViewerRunSchema;

std::string_view viewer_run_schema_text() { return kViewerRunSchema; }

}  // namespace zu::viewer

#pragma once
// What the layout reads of a run document: views into it, valid while the document lives unchanged.

#include "viewer/document/run_document.hpp"
#include "viewer/layout/prepare_layout.hpp"

namespace zu::viewer {

LayoutRunView run_layout_view(const RunDocument& document);

}  // namespace zu::viewer

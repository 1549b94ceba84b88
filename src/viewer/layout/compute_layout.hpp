#pragma once
// The automatic layout: every known step path becomes a slot of the container that is its parent
// path and gets a cell there, each container laid out once by layout_cells over the dependencies
// lifted to it; every drawn node and display scope gets a place in one member order.

#include <optional>
#include <string>

#include "viewer/layout/layout_input.hpp"
#include "viewer/layout/layout_report.hpp"

namespace zu::viewer {

// A pure function of its input: no clock, no randomness, no dependence on hash-table order.
// `cursor` becomes the report's cursor.
LayoutReport compute_layout(const LayoutInput& input, std::optional<std::string> cursor);

}  // namespace zu::viewer

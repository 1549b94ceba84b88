#pragma once
// A run folder for the observation tests: a plan that the carried schema accepts and hand-made events.

#include <string>

#include "../../core/temp_tree.hpp"

namespace zu::runtime::testing {

inline const std::string kPlan = std::string(64, 'a');

inline std::string plan_text(const std::string& digest = kPlan, std::string_view title = "W") {
  return R"({"kind":"zu-graph-v1","plan":")" + digest + R"(","workflow":{"id":"w","title":")" + std::string(title) +
         R"("},"instances":[],"pending":[],"estimate":{"low_usd":0,"high_usd":0,"ceiling_usd":null}})";
}

inline std::string event_line(int n, std::string_view event = "node_started", const std::string& plan = kPlan) {
  return R"({"kind":"zu-run-events-v1","event":")" + std::string(event) +
         R"(","invocation_id":"0123456789abcdef","offset_ms":)" + std::to_string(n) + R"(,"plan":")" + plan +
         R"(","n":)" + std::to_string(n) + "}\n";
}

}  // namespace zu::runtime::testing

/*
 * Leaves the reading to core, adding only the plan's bound.
 */
#include "runtime/observation/plan_file.hpp"

namespace zu::runtime {

std::expected<std::string, std::string> read_plan_bytes(int fd) { return core::read_open_regular_file(fd, kMaxPlanBytes); }

}  // namespace zu::runtime

#include "runtime/async/task.hpp"

#include <stdexcept>

namespace zu::runtime::detail {

std::string task_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("task failed: ") + x.what();
  } catch (...) {
    return "task failed";
  }
}

}  // namespace zu::runtime::detail

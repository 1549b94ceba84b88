// The doctor's python row: which status wins, and that a host is started only for a usable Python.

#include <gtest/gtest.h>

#include "cli/verbs/doctor/doctor_verb.hpp"

namespace zu::cli {
namespace {

// Runs python_row_value over probe results and host answers, checking both the row text and
// whether the host callback was called. The probe is judged first, and the host is asked only once
// version and velto have passed.
TEST(DoctorPython, StatusTable) {
  using runtime::PythonFound;
  struct Case {
    std::optional<runtime::PythonProbe> probe;
    std::expected<std::string, std::string> host;
    std::string row;
    bool host_started;
  };
  // Major and minor compare as a pair: 2.99 is too old although 99 exceeds 11, and 4.0 passes
  // although 0 is below it.
  const std::vector<Case> cases = {
      {std::nullopt, "1.0", "py NOT FOUND", false},
      {runtime::PythonMissing{}, "1.0", "py NOT FOUND", false},
      {runtime::PythonUnusable{}, "1.0", "py NOT FOUND", false},
      {PythonFound{true, 3, 10, 12}, "1.0", "py too old (3.10.12; ZU needs 3.11+)", false},
      {PythonFound{true, 2, 99, 0}, "1.0", "py too old (2.99.0; ZU needs 3.11+)", false},
      {PythonFound{false, 3, 11, 0}, "1.0", "py no velto", false},
      {PythonFound{true, 3, 11, 2}, "0.5.0", "py (velto 0.5.0)", true},
      {PythonFound{true, 4, 0, 0}, "", "py NOT FOUND", true},
      {PythonFound{true, 3, 12, 0}, std::unexpected(std::string("host exited")), "py cannot start: host exited", true},
  };
  for (const auto& c : cases) {
    bool started = false;
    // The flag is set inside the callback, so it records the call itself, even when the host
    // answers with an error.
    const std::string row = python_row_value("py", c.probe, [&] {
      started = true;
      return c.host;
    });
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(started, c.host_started) << c.row;
  }
}

}  // namespace
}  // namespace zu::cli

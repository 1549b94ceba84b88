#pragma once
// Which Python runs a project's node hosts, and what one interpreter is: the choice never fails (the
// bare name python3, looked up through PATH when the host starts, is the last resort), and each
// interpreter path is probed once per process for its version and whether it can find velto.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/util/environment.hpp"
#include "runtime/async/stop_signal.hpp"

namespace zu::runtime {

// Starting it failed because the file does not exist.
struct PythonMissing {
  friend bool operator==(PythonMissing, PythonMissing) = default;
};
struct PythonFound {
  bool velto_found = false;
  std::uint32_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const PythonFound&, const PythonFound&) = default;
};
// It would not start for another reason, ran past 10 seconds, failed, or printed no probe line.
struct PythonUnusable {
  friend bool operator==(PythonUnusable, PythonUnusable) = default;
};
using PythonProbe = std::variant<PythonMissing, PythonFound, PythonUnusable>;

// <folder>/.venv/bin/python
std::filesystem::path venv_python_path(const std::filesystem::path& folder);

// VELTO_ZU_PYTHON when set and not empty; the project's .venv interpreter; that of the second root
// when it is another folder; VELTO_ZU_SDK_PYTHON; else "python3". Looks, never probes.
std::filesystem::path python_candidates(const std::filesystem::path& project_folder,
                                        const std::optional<std::filesystem::path>& second_root,
                                        const core::EnvironmentSource& environment);

// The first line that is not blank must read "zu-python <major>.<minor>.<patch> <0|1>".
PythonProbe parse_python_probe(std::string_view output);

// "<label> is Python X.Y.Z; ZU's node host needs Python 3.11 or later with velto: ..." for a found
// interpreter older than 3.11; nothing for every other probe.
std::optional<std::string> check_python_version(const PythonProbe& probe, std::string_view python_label);

inline constexpr std::chrono::nanoseconds kPythonProbeLimit = std::chrono::seconds(10);

// The probe of one interpreter, from the process-wide cache or by running it with the probe script
// (one at a time in the process; every outcome is kept; a child past `limit` is killed and counts as
// unusable). Abandoning the wait kills the probe's child and caches nothing.
boost::asio::awaitable<PythonProbe> probe_python(std::filesystem::path interpreter,
                                                 std::chrono::nanoseconds limit = kPythonProbeLimit);
// The probe raced against the stop signal, looked at first; none when the stop won.
boost::asio::awaitable<std::optional<PythonProbe>> select_stop_or_locate(StopSignal stop,
                                                                         std::filesystem::path interpreter);

}  // namespace zu::runtime

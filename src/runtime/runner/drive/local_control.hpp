#pragma once
// The control owner of a live run as the run start holds it: the owner of the local control
// directory under `base`, and its receipt.

#include <filesystem>

#include "runtime/control/control_directory.hpp"
#include "runtime/runner/drive/run_driver.hpp"

namespace zu::runtime {

ControlStarter local_run_control(std::filesystem::path base = kControlBaseFolder);

}  // namespace zu::runtime

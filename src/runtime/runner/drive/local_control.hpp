#pragma once
// The control owner of a live run as the run start holds it: the owner of the local control
// directory under `base`, and its receipt.

#include <filesystem>
#include <memory>
#include <string_view>

#include "runtime/control/control_directory.hpp"
#include "runtime/runner/drive/run_driver.hpp"

namespace zu::runtime {

// None when the owner cannot start.
std::unique_ptr<RunControlOwner> start_local_control(const std::filesystem::path& folder, std::string_view plan,
                                                     std::string_view invocation_id,
                                                     std::shared_ptr<RunAdmission> admission,
                                                     const std::filesystem::path& base = kControlBaseFolder);

}  // namespace zu::runtime

#pragma once
// The control owner of a live run: its `Owner` record in the control directory, a private Unix socket
// served by the thread "zu-run-control" (plain non-blocking I/O under poll, never the engine's
// runtime), each connection one `Request` and one `Reply` within one second of its accept, and
// an accepted cancel turned into the run's cancel through its `RunAdmission`. The run start owns the
// handle from `start_control_owner` to the end of the run; dropping it stops it.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json/json.hpp"
#include "core/util/named_thread.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/admission/run_admission.hpp"
#include "runtime/control/control_code.hpp"
#include "runtime/control/control_directory.hpp"
#include "runtime/control/control_records.hpp"

namespace zu::runtime {

class ControlOwner {
 public:
  // `wake` is the writing end of the listener's wake pipe, closed by `stop`.
  ControlOwner(std::filesystem::path directory, Owner owner, std::shared_ptr<std::atomic<bool>> stop,
               core::UniqueFd wake, std::shared_ptr<RunAdmission> admission, core::NamedThread thread);
  ControlOwner(const ControlOwner&) = delete;
  ControlOwner& operator=(const ControlOwner&) = delete;
  ~ControlOwner();

  const std::filesystem::path& directory() const { return directory_; }
  const Owner& owner() const { return owner_; }
  const RunAdmission& admission() const { return *admission_; }

  // Sets the stop flag, joins the thread and removes the socket when it is still our private socket.
  // Safe to call more than once.
  void stop();

 private:
  std::filesystem::path directory_;
  Owner owner_;
  std::shared_ptr<std::atomic<bool>> stop_;
  core::UniqueFd wake_;
  std::shared_ptr<RunAdmission> admission_;
  core::NamedThread thread_;
  bool stopped_ = false;
};

// Registers the owner of `run_folder` (publishes the socket, then the owner file) and starts its thread.
std::expected<std::unique_ptr<ControlOwner>, ControlCode> start_control_owner(
    const std::filesystem::path& run_folder, std::string_view plan, std::string_view invocation_id,
    std::shared_ptr<RunAdmission> admission, const std::filesystem::path& base = kControlBaseFolder);

// Writes this invocation's `Receipt` for its committed terminal event; nothing is written when the event
// is not this invocation's `run_finished` or `run_cancelled` (record_error).
std::expected<void, ControlCode> save_control_receipt(const ControlOwner& owner, const core::JsonValue& terminal_event);

void stop_control_owner(ControlOwner& owner);

}  // namespace zu::runtime

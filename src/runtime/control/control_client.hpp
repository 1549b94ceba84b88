#pragma once
// The control client of `inspect --control` and `cancel`: reads the folder's own evidence, finds and
// checks the current invocation's owner, exchanges one request with it and, for a waiting cancel,
// watches until the owner's cleanup receipt is verified or the deadline passes. It writes nothing and
// never fails: every answer is a `zu-run-control-v1` result, whose class is the verb's exit status.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/control/control_directory.hpp"
#include "runtime/control/control_records.hpp"
#include "runtime/control/control_view.hpp"

namespace zu::runtime {

struct ControlResult {
  std::string operation;  // "inspect" or "cancel"
  std::optional<std::string> invocation_id;
  std::string outcome = "inspected";
  std::string request_status = "not_accepted";
  std::string recorded_state = "unknown";
  std::string cleanup = "unknown";
  std::string external_completion = "not_verified";
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> availability;  // inspect only
  std::optional<bool> can_cancel;           // inspect only
  friend bool operator==(const ControlResult&, const ControlResult&) = default;
};

ControlResult new_control_result(std::string_view operation);
// A new result for the operation with the error set (the verbs' selection failures).
ControlResult write_control_result_doc(std::string_view operation, std::string_view code, std::string_view message);
std::string_view control_message(std::string_view code);
core::JsonValue serialize_control_result(const ControlResult& result);
// 0 done or nothing to do, 1 a condition that may change with time, 2 a refusal or a bad target.
int control_result_exit_class(const ControlResult& result);

struct ControlCommand {
  std::filesystem::path folder;
  std::optional<std::string> required_invocation;
  bool wait = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // counts only when waiting
  std::string source = "cli";
  std::string operation = "inspect";
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::filesystem::path base = kControlBaseFolder;
};

ControlResult control_command(const ControlCommand& command);
ControlResult control_inspect(const std::filesystem::path& folder,
                              const std::filesystem::path& base = kControlBaseFolder);
ControlResult control_cancel(const std::filesystem::path& folder, std::optional<std::string> required_invocation,
                             bool wait, std::chrono::nanoseconds timeout, std::string source,
                             std::chrono::steady_clock::time_point start,
                             const std::filesystem::path& base = kControlBaseFolder);

}  // namespace zu::runtime

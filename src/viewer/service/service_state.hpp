#pragma once
// The project service's state files in `.zu/service`: the descriptor `instance.json`, the remembered
// port `settings.json`, the lock `process.lock` and the log `service.log`; the routines that write,
// read and lock them, and the control token that names an instance and authenticates requests to it.

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/folder/io_error.hpp"

namespace zu::viewer {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::string_view kDescriptorFile = "instance.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kLockFile = "process.lock";
inline constexpr std::string_view kLogFile = "service.log";

inline constexpr std::string_view kStateNotRegular = "service state must be a regular local file";
inline constexpr std::string_view kInvalidStateFile = "invalid service state file";
inline constexpr std::size_t kStateFileLimit = 65536;

// instance.json, members in this order.
struct ServiceDescriptor {
  std::uint16_t port = 0;
  std::string project_id;
  std::string instance_id;
  std::int64_t pid = 0;
  std::string token;
};
core::JsonValue service_descriptor_value(const ServiceDescriptor& descriptor);
// settings.json: the port the last service bound.
core::JsonValue service_settings_value(std::uint16_t port);
// The port settings.json remembers: none unless its `port` is an integer from 1 to 65535.
std::optional<std::uint16_t> remembered_port(core::JsonValue settings);

// The value as the file's whole new compact text, mode 0600, through "<stem>.<token>.tmp" beside it
// and one rename; the temporary file never outlives a failure. The caller adds the label.
IoResult<void> write_service_state_file(const std::filesystem::path& path, const core::JsonValue& value);
// One JSON object from a regular file of at most 64 KiB, never through a link. A missing file is the
// operating system's not-found error, which callers tell apart.
IoResult<core::JsonValue> read_service_state_file(const std::filesystem::path& path);
// The lock or the log: read-write, appending when asked, created 0600, never truncated, never a link.
IoResult<core::UniqueFd> open_service_state_file(const std::filesystem::path& path, bool append);

enum class ServiceLock : std::uint8_t { Free, Held };
// Whether another open file holds `process.lock` in the folder; the test itself keeps no lock. It asks
// for a shared lock, so two tests at once both answer free while a service's exclusive lock, this
// process's own included, shows as held.
IoResult<ServiceLock> service_lock_held(const std::filesystem::path& service_dir);

// 32 bytes of /dev/urandom as 64 lower-case hexadecimal digits.
IoResult<std::string> new_control_token();

}  // namespace zu::viewer

#pragma once
// The project service's state files in `.zu/service`: the descriptor `instance.json`, the remembered
// port `settings.json`, the lock `process.lock` and the log `service.log`; the routines that write,
// read and lock them, and the control token that names an instance and authenticates requests to it.

#include <sys/types.h>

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
// {"secret": …}: what the service's pages carry, kept across restarts so open tabs and bookmarks keep
// working; the owner asks for a new one by removing the file while the service is stopped.
inline constexpr std::string_view kPageSecretFile = "page-secret.json";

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

// Whether the process holds the exclusive lock of `process.lock` in the folder through a file of its
// own: the service that a descriptor names, checked from what the system shows of the process.
bool holds_service_lock(pid_t pid, const std::filesystem::path& service_dir);

// 32 bytes of /dev/urandom as 64 lower-case hexadecimal digits.
IoResult<std::string> new_control_token();

// The page secret kept in the folder; a missing file is the operating system's not-found error.
IoResult<std::string> read_page_secret(const std::filesystem::path& service_dir);
// The kept page secret, or a new one written in its place when there is none (or none that reads).
IoResult<std::string> keep_page_secret(const std::filesystem::path& service_dir);

}  // namespace zu::viewer

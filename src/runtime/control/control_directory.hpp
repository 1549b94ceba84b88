#pragma once
// The per-user control directory `<base>/zezuv-ud-<uid>/control-v1` (base: the real path of "/tmp",
// never the environment's temporary folder; tests give a private base), the record files kept in it,
// random identifiers, and the private-socket check. Nothing is repaired, followed or removed that is
// not ours: a level or file of the wrong type, mode or owner is refused and left alone.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/control/control_code.hpp"
#include "runtime/control/control_records.hpp"

namespace zu::runtime {

inline const std::filesystem::path kControlBaseFolder = "/tmp";

// 16 bytes of /dev/urandom as 32 lower-case hexadecimal characters.
std::expected<std::string, ControlCode> random_hex_id();

// The directory's path; with `create` the two levels are made (0700) when missing.
std::expected<std::filesystem::path, ControlCode> open_control_directory(
    bool create, const std::filesystem::path& base = kControlBaseFolder);

std::filesystem::path owner_file_name(const std::filesystem::path& directory, std::string_view folder_digest);
std::filesystem::path receipt_file_name(const std::filesystem::path& directory, const Owner& owner);

std::expected<Owner, ControlCode> read_owner_file(const std::filesystem::path& path);
std::expected<Receipt, ControlCode> read_receipt_file(const std::filesystem::path& path);
// Written to "t-<id>" (0600) beside the target by the atomic file writer: flushed, renamed onto it, the
// folder flushed; no "t-" file is left on failure.
std::expected<void, ControlCode> write_owner_file(const std::filesystem::path& path, const Owner& owner);
std::expected<void, ControlCode> write_receipt_file(const std::filesystem::path& path, const Receipt& receipt);
// The same for a record text already written.
std::expected<void, ControlCode> write_record_file(const std::filesystem::path& path, std::string_view text);

// A path examined without following a link: a private socket (mode exactly 0600, owned by the current
// user), nothing there, not examinable, something else, or no user id to check it against.
enum class SocketCheck : std::uint8_t { Private, Missing, Unexaminable, NotPrivate, NoUserId };
SocketCheck check_private_socket(const std::filesystem::path& path);

}  // namespace zu::runtime

/*
 * Turns a parsed server listing into configuration overrides, one for each server still on, and
 * puts pictures on disk under predictable names. Both jobs give up at the first entry they cannot
 * handle and return no partial list. Bytes from memory and bytes from a source file go through the
 * same write loop, and system errors stay error codes until write_codex_pictures turns them into
 * text.
 */
#include "providers/codex/codex_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/error/error_record.hpp"

namespace zu::providers {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// One write may take only part of the bytes, so the view shrinks by what was taken and the loop
// goes on until it is empty. An empty view succeeds without a system call.
std::expected<void, std::error_code> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies in pieces of up to 64 KiB. After the open, failures break out of the loop instead of
// returning, so that the source is closed on every path.
std::expected<void, std::error_code> copy_into(int out, const std::filesystem::path& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(last_error());
  char buffer[1 << 16];
  std::expected<void, std::error_code> result;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(last_error());
      break;
    }
    if (n == 0) break;
    result = write_fd(out, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!result) break;
  }
  ::close(in);
  return result;
}

}  // namespace

// The name "a.b" comes back quoted, giving mcp_servers."a.b".enabled; left bare, its dot would
// read as one more level of the key.
std::string config_key_text(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name)
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  return bare ? std::string(name) : core::compact_json(core::JsonValue(name));
}

std::expected<std::vector<std::string>, std::string> codex_mcp_switches(const core::JsonValue& servers) {
  const std::string unlisted = "Codex's MCP servers could not be listed, so they cannot be turned off";
  if (!servers.is_list()) return std::unexpected(unlisted);
  std::vector<std::string> switches;
  for (const core::JsonValue& entry : servers.as_list()) {
    const core::JsonValue* enabled = entry.find("enabled");
    // Only an explicit false counts as off; a missing or non-boolean "enabled" still gets a
    // switch. This comes before the name check, so a server that is off may lack a name.
    if (enabled != nullptr && enabled->is_bool() && !enabled->as_bool()) continue;
    const core::JsonValue* name = entry.find("name");
    // A server that is on but cannot be named fails the whole call, because skipping it would
    // leave it running.
    if (!entry.is_object() || name == nullptr || !name->is_text()) return std::unexpected(unlisted);
    switches.push_back("mcp_servers." + config_key_text(name->as_text()) + ".enabled=false");
  }
  return switches;
}

std::expected<std::vector<std::filesystem::path>, std::string> write_codex_pictures(const std::vector<CodexPicture>& pictures,
                                                                                   const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> written;
  written.reserve(pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    char number[24];
    // Numbers start at 1 and follow the input order: index 0 gives "01", index 99 gives "100".
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    std::filesystem::path path = folder / ("picture-" + std::string(number) + "." + pictures[i].extension);
    // A link planted under the name is replaced, never followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::io_error_text(last_error()));
    // O_EXCL makes the open fail if anything has taken the name again since the unlink. Mode 0600
    // keeps the picture to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(core::io_error_text(last_error()));
    std::expected<void, std::error_code> done;
    if (const auto* bytes = std::get_if<std::string>(&pictures[i].content)) done = write_fd(fd, *bytes);
    else done = copy_into(fd, std::get<std::filesystem::path>(pictures[i].content));
    // A close can report a write error that came late, but it does not replace an earlier one.
    if (::close(fd) != 0 && done) done = std::unexpected(last_error());
    if (!done) return std::unexpected(core::io_error_text(done.error()));
    written.push_back(std::move(path));
  }
  return written;
}

}  // namespace zu::providers

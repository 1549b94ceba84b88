/*
 * Checks run names and relative paths, resolves and joins paths, and reads digests out of plain
 * text or parsed event records. The functions keep no state and need no order of calls. Path
 * resolution first splits the path into components, then rebuilds shorter and shorter leading
 * parts until one resolves. Text is scanned for digests by shape alone, while event records are
 * matched by step and take.
 */
#include "cli/verbs/run_names.hpp"

#include "core/value/instance_id.hpp"
#include "runtime/folder/run_folder.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The components of a path as the program compares them: "/" for the root, empty components and "."
// after the first dropped (so a trailing "/" adds nothing).
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  std::string_view text = path.native();
  std::size_t at = 0;
  if (text.starts_with('/')) {
    out.emplace_back("/");
    while (at < text.size() && text[at] == '/') ++at;
  }
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(at, end - at);
    // A "." survives only as the first component: "./a/./b/" gives ".", "a", "b", while "/./a"
    // gives "/", "a".
    if (!name.empty() && (name != "." || out.empty())) out.emplace_back(name);
    at = end + 1;
  }
  return out;
}

fs::path join(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

}  // namespace

core::Result<void> validate_run_name(std::string_view name) {
  if (runtime::is_valid_run_name(name)) return {};
  return core::fail(core::ErrorClass::Command,
                    "run names use 1\u201364 ASCII letters, digits, underscores or hyphens, beginning with a letter or "
                    "digit");
}

bool is_plain_relative_path(std::string_view text) {
  if (text.empty() || text.starts_with('/') || text.find('\\') != std::string_view::npos) return false;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('/', at);
    std::string_view segment = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The text after a final slash is a segment too, so "a/b/" ends on an empty one and is
    // refused.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

fs::path canonicalize_existing_prefix(const fs::path& path) {
  const std::vector<std::string> parts = components_of(path);
  // Longest part first: for "/a/b/c" with only "/a" present, the counts 4 and 3 fail, 2 resolves
  // "/a", and "b" and "c" are appended unresolved. A relative path of which nothing resolves comes
  // back still relative.
  for (std::size_t count = parts.size(); count > 0; --count) {
    std::error_code ec;
    fs::path canonical = fs::canonical(join(parts, count), ec);
    if (!ec) {
      for (std::size_t i = count; i < parts.size(); ++i) canonical /= parts[i];
      return canonical;
    }
    // A ".." cannot be split off: what it climbs out of is not known without the part before it.
    if (parts[count - 1] == ".." || parts[count - 1] == "/") break;
  }
  return path;
}

std::vector<std::string> scan_digests(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!lower_hex(text[at])) {
      ++at;
      continue;
    }
    std::size_t start = at;
    while (at < text.size() && lower_hex(text[at])) ++at;
    // The whole run is measured before it is judged, so 65 hex characters in a row yield nothing
    // rather than their first 64.
    if (at - start == 64) found.emplace_back(text.substr(start, 64));
  }
  return found;
}

std::optional<std::string> find_take_digest(const std::vector<core::JsonValue>& events, std::string_view step,
                                            std::uint32_t take) {
  std::optional<std::string> digest;
  for (const core::JsonValue& event : events) {
    const core::JsonValue* kind = event.find("event");
    const core::JsonValue* path = event.find("path");
    const core::JsonValue* id = event.find("id");
    if (!kind || !kind->is_text() || kind->as_text() != "node_finished" || !path || !path->is_text() ||
        path->as_text() != step || !id || !id->is_text())
      continue;
    std::optional<core::InstanceId> instance = core::parse_instance_id(id->as_text());
    if (!instance || instance->path != step || instance->takes.empty() || instance->takes.back() != take) continue;
    // A later matching record replaces an earlier one completely. Without the reset, a last record
    // that has no file output would return the digest of the record before it.
    digest.reset();
    if (const core::JsonValue* outputs = event.find("outputs"); outputs && outputs->is_object()) {
      for (const auto& [port, value] : outputs->as_object()) {
        const core::JsonValue* file = value.find("file");
        const core::JsonValue* d = file ? file->find("digest") : nullptr;
        if (d && d->is_text() && core::is_digest(d->as_text())) {
          digest = d->as_text();
          break;
        }
      }
    }
  }
  return digest;
}

fs::path join_posix_path(const fs::path& root, std::string_view relative) {
  fs::path out = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    // A segment holds no slash, so appending it cannot replace the root as an absolute path would:
    // "/etc" joined to "/r" gives "/r/etc". A ".." is appended as it stands;
    // is_plain_relative_path is the check that refuses it.
    out /= std::string(relative.substr(start, end - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace zu::cli

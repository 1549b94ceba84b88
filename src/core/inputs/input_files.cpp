#include "core/inputs/input_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/media/media.hpp"
#include "core/util/path_text.hpp"
#include "core/util/regular_file.hpp"
#include "core/text/text.hpp"
#include "core/util/path_normalization.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// Joined onto the working directory, "." components and repeated separators dropped; ".." and links
// stay as they are. The path unchanged when the working directory cannot be named.
fs::path absolute_form(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  fs::path out;
  for (const fs::path& c : absolute) {
    if (c.empty() || c == ".") continue;
    out /= c;
  }
  return out;
}

// The final component of a path that is a name, not a root, "." or "..".
std::optional<std::string> final_name(const fs::path& path) {
  std::optional<std::string> last;
  for (const fs::path& c : path) {
    const std::string& n = c.native();
    if (n.empty() || n == ".") continue;
    if (n == "/" || n == "..") {
      last.reset();
    } else {
      last = n;
    }
  }
  // A path that ends in ".." has no name, even after an earlier one.
  const std::string& text = path.native();
  if (text.ends_with("/..") || text == "..") return std::nullopt;
  if (!last) return std::nullopt;
  return posix_path_text(fs::path(*last));
}

std::unexpected<ErrorRecord> input_error(std::string message) { return fail(ErrorClass::Input, std::move(message)); }

// The kind by the name's extension; for an unknown one the declared kind, except that an empty
// declared kind or a leading part of "file" gives "file".
std::string file_kind_for_name(std::string_view name, std::string_view declared) {
  const std::string_view by_name = media_type_for_path(name);
  if (by_name != "file") return std::string(by_name);
  if (declared.empty() || std::string_view("file").starts_with(declared)) return "file";
  return std::string(declared);
}

}  // namespace

Result<FileRef> input_file_value(const fs::path& path, std::string_view name, std::string_view kind) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return input_error(fmt::format("no file {}", name));
  const std::string file_name = final_name(path).value_or(std::string(name));
  FileRef file;
  file.kind = file_kind_for_name(file_name, kind);
  auto read_failure = [&](std::string_view reason) { return fail(ErrorClass::Io, fmt::format("{}: {}", name, reason)); };
  if (is_json_kind(file.kind)) {
    // A document is parsed whole, so it is read whole, and no larger than any other the program parses.
    auto bytes = read_regular_file(path, kMaxDocumentBytes);
    if (!bytes) return read_failure(bytes.error());
    auto text = text_from_bytes(*bytes, name);
    if (!text) return input_error(std::move(text).error());
    auto parsed = parse_json(*text);
    if (!parsed) return input_error(fmt::format("{}: {}", name, parsed.error().message));
    if (auto marked = check_reserved_markers(*parsed, name); !marked) return input_error(std::move(marked).error().message);
    file.content = std::move(*parsed);
    file.digest = sha256_hex(*bytes);
    file.size = bytes->size();
  } else {
    // Any other file is only digested, streaming: a picture of gigabytes costs no memory.
    auto digest = digest_regular_file(path, is_text_kind(file.kind) ? kMaxTextContent : 0);
    if (!digest) return read_failure(digest.error());
    if (is_text_kind(file.kind) && digest->bytes) {
      auto text = text_from_bytes(*digest->bytes, name);
      if (!text) return input_error(std::move(text).error());
      file.content = std::move(*text);
    }
    file.digest = std::move(digest->sha256);
    file.size = digest->size;
  }
  file.name = std::string(name);
  file.path = absolute_form(path).native();
  return file;
}

std::string path_slash_text(const fs::path& path) { return posix_path_text(path); }

std::string display_join(std::string_view prefix, std::string_view text) {
  if (prefix.empty() || text.starts_with('/')) return std::string(text);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return fmt::format("{}/{}", prefix, text);
}

std::string file_name_text(std::string_view text) { return final_name(fs::path(text)).value_or(std::string(text)); }

std::string resolve_input_path(const InputPathContext& context, std::string_view text) {
  std::string absolute = posix_path_text(make_absolute(context.base / fs::path(text)));
  context.display_names.try_emplace(absolute, display_join(context.prefix, text));
  return absolute;
}

JsonValue resolve_default_path(const InputPathContext& context, const JsonValue& value) {
  if (!value.is_text() || value.as_text().starts_with('/')) return value;
  std::string absolute = posix_path_text(make_absolute(context.base / fs::path(value.as_text())));
  context.display_names.try_emplace(absolute, value.as_text());
  return JsonValue(std::move(absolute));
}

}  // namespace zu::core

/*
 * Turns a file reference's local copy into facts or raw bytes. Both functions refuse a reference
 * without a path before touching the disk, and put the file's name in front of read errors.
 */
#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/facts/facts.hpp"
#include "core/util/regular_file.hpp"
#include "core/value/value.hpp"

namespace zu::core {
namespace {

std::string cannot_read(const FileRef& file, std::string_view why) {
  return fmt::format("cannot read {}: {}", file.name, why);
}

}  // namespace

std::expected<JsonObject, std::string> file_value_facts(const FileRef& file) {
  if (!file.path) return std::unexpected(fmt::format("{} has no local copy", file.name));
  auto opened = OpenFile::open_read(*file.path);
  if (!opened) return std::unexpected(cannot_read(file, io_error_text(opened.error())));
  // The opened handle is moved into the call together with the stored kind, so `opened` must not
  // be used after this.
  auto facts = file_facts(std::move(*opened), file.kind);
  if (!facts) {
    // An I/O error's text is already in the system's own words; a format refusal stands as it is.
    if (facts.error().is_io()) return std::unexpected(cannot_read(file, facts.error().message));
    return std::unexpected(std::move(facts.error().message));
  }
  // Moves the object out of the local result; returning the dereferenced value as it is would copy
  // it.
  return std::move(*facts);
}

std::expected<std::string, std::string> read_file_value(const FileRef& file) {
  if (!file.path) return std::unexpected(fmt::format("{} has no local copy", file.name));
  auto bytes = read_regular_file(*file.path, kMaxDocumentBytes);
  if (!bytes) return std::unexpected(cannot_read(file, bytes.error()));
  return std::move(*bytes);
}

}  // namespace zu::core

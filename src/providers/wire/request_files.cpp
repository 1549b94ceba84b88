/*
 * Turns a file marker in a call's request into bytes, and a picture into a part of a form. The
 * path runs from the marker's shape, through the call's own files, to an open and full read;
 * picture_form_part puts its type, signature and decoding checks around that path. Each step hands
 * back its refusal as text, and the first one ends the work.
 */
#include "providers/wire/request_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/facts/facts.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {

namespace {

std::string no_bytes(std::string_view label) { return std::string(label) + " has no bytes to send"; }

// Compares the type exactly, so "image/gif" or an upper-case spelling gives nothing, which
// picture_form_part turns into its refusal of the type.
std::optional<std::string_view> picture_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

}  // namespace

bool is_file_marker(const core::JsonValue& value) {
  if (!value.is_object() || value.as_object().size() != 1) return false;
  const core::JsonValue* file = value.find("file");
  return file != nullptr && file->is_text();
}

std::expected<const runtime::CallFile*, std::string> request_file_bytes(const runtime::CallInput& call,
                                                                        const core::JsonValue* member,
                                                                        std::string_view label) {
  // The shape is tested before the lookup, since the next line uses the result of find without a
  // null test. An absent member, another shape and an unknown file all read the same to the
  // caller.
  if (member == nullptr || !is_file_marker(*member)) return std::unexpected(no_bytes(label));
  const runtime::CallFile* file = call.file(member->find("file")->as_text());
  if (file == nullptr) return std::unexpected(no_bytes(label));
  return file;
}

std::expected<std::string, std::string> read_request_file(const runtime::CallFile& file, std::string_view label) {
  // O_CLOEXEC keeps the descriptor out of programs the process may execute meanwhile, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  core::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(no_bytes(label));
  auto bytes = core::read_to_end(fd.get());
  if (!bytes || bytes->empty()) return std::unexpected(no_bytes(label));
  return std::move(*bytes);
}

std::expected<FormPart, std::string> picture_form_part(const runtime::CallInput& call, const core::JsonValue* member,
                                                       const std::string& label, std::string field, unsigned number,
                                                       const PicturePartTerms& terms) {
  auto file = request_file_bytes(call, member, label);
  if (!file) return std::unexpected(std::move(file).error());
  const std::string& type = (*file)->kind;
  auto extension = picture_extension(type);
  // Refused on the declared type alone, before the file is opened, so an unsupported type costs no
  // read.
  if (!extension) return std::unexpected(label + " is " + type + "; " + std::string(terms.provider) + " takes PNG, JPEG or WebP");
  auto bytes = read_request_file(**file, label);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto facts = core::image_bytes_facts(*bytes, type);
  // The facts come wrapped twice, and both layers must hold a value before width and height are
  // read. A zero in either dimension counts against the picture only where the provider's terms
  // need dimensions.
  const bool decoded = facts && *facts && (!terms.needs_dimensions || ((*facts)->width != 0 && (*facts)->height != 0));
  if (!media_type_matches_bytes(type, *bytes) || !decoded) return std::unexpected(label + " is not a decodable " + type);
  char name[48];
  // The precision argument bounds the copy because a string view need not end in a zero byte.
  // Number 3 with "image/jpeg" gives "reference-03.jpg"; 100 simply takes three digits, and the
  // buffer holds the widest 32-bit number.
  std::snprintf(name, sizeof name, "reference-%02u.%.*s", number, static_cast<int>(extension->size()), extension->data());
  return FormPart{std::move(field), std::move(*bytes), std::string(name), type};
}

}  // namespace zu::providers

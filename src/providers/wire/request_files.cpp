#include "providers/wire/request_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::providers {

namespace {

std::string no_bytes(std::string_view label) { return std::string(label) + " has no bytes to send"; }

}  // namespace

bool is_file_marker(const core::JsonValue& value) {
  if (!value.is_object() || value.as_object().size() != 1) return false;
  const core::JsonValue* file = value.find("file");
  return file != nullptr && file->is_text();
}

std::expected<const runtime::CallFile*, std::string> request_file_bytes(const runtime::CallInput& call,
                                                                        const core::JsonValue* member,
                                                                        std::string_view label) {
  if (member == nullptr || !is_file_marker(*member)) return std::unexpected(no_bytes(label));
  const runtime::CallFile* file = call.file(member->find("file")->as_text());
  if (file == nullptr) return std::unexpected(no_bytes(label));
  return file;
}

std::expected<std::string, std::string> read_request_file(const runtime::CallFile& file, std::string_view label) {
  core::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(no_bytes(label));
  auto bytes = core::read_to_end(fd.get());
  if (!bytes || bytes->empty()) return std::unexpected(no_bytes(label));
  return std::move(*bytes);
}

}  // namespace zu::providers

#pragma once
// The two ways the protocol names a stored file: the file reference the engine hands a host (digest,
// kind, size, name, optional key, the store's read-only path and the facts computed when it was
// stored), and the file value {"file": <digest>} that points at a file from inside a JSON value.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

struct FileRef {
  std::string digest;
  std::string kind;
  std::uint64_t size = 0;
  std::string name;
  std::optional<std::string> key;
  std::string path;
  core::JsonObject facts;  // as the facts reader made them, in their order
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct FileValue {
  std::string file;  // the digest
  friend bool operator==(const FileValue&, const FileValue&) = default;
};

// Texts are taken as they stand; no digest, kind or path pattern is tested here.
core::ReadResult<FileRef> file_ref_from_value(core::JsonValue value);
// Never writes a null key: a file without one has no key member.
core::JsonValue file_ref_to_value(const FileRef& ref);

core::ReadResult<FileValue> file_value_from_value(core::JsonValue value);
core::JsonValue file_value_to_value(const FileValue& value);

struct FileRefCodec {
  using value_type = FileRef;
  core::CheckResult check(const core::JsonValue& v) const;
  FileRef take(core::JsonValue& v) const;
  core::JsonValue put(const FileRef& ref) const;
};

struct FileValueCodec {
  using value_type = FileValue;
  core::CheckResult check(const core::JsonValue& v) const;
  FileValue take(core::JsonValue& v) const;
  core::JsonValue put(const FileValue& value) const;
};

}  // namespace zu::runtime

#pragma once
// What the wire helpers and the answer checks read of a paid call: its capability, its request object
// and the local files it carries by key. The call layer's call record lends these to them.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

// A local file a call carries, under its key among the request's files.
struct RequestFile {
  std::string key;
  std::filesystem::path path;
};

struct CallView {
  std::string_view capability;
  const core::JsonValue* request = nullptr;  // the request object
  std::span<const RequestFile> files;

  // A member of the request; null when absent (or when the request is not an object).
  const core::JsonValue* member(std::string_view name) const { return request ? request->find(name) : nullptr; }
  // The file of a key; null when the call carries none.
  const RequestFile* file(std::string_view key) const {
    for (const RequestFile& f : files)
      if (f.key == key) return &f;
    return nullptr;
  }
};

}  // namespace zu::providers

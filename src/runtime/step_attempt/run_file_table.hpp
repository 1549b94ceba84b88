#pragma once
// The files handed to one step attempt or made for it, by digest, in the order they were entered. A
// node may name a file by digest only when this table holds it, even if the store holds the file.
// One table per attempt, shared by everything that serves the attempt; its lock is held for one
// insert or one lookup.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/value/value.hpp"

namespace zu::runtime {

class RunFileTable {
 public:
  // Enters `file` under its digest. A digest already held keeps its first entry, name and key
  // included, and the new one is dropped; returns whether `file` was entered.
  bool insert_file_ref(core::FileRef file);
  // A copy of the entry of `digest`, or none.
  std::optional<core::FileRef> lookup_run_file(std::string_view digest) const;

 private:
  mutable std::mutex lock_;
  tsl::ordered_map<std::string, core::FileRef, core::JsonKeyHash, core::JsonKeyEqual> files_;
};

}  // namespace zu::runtime

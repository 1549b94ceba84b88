#pragma once
// The acknowledged prefix of an event log while one observation call reads it: the run's scope digest,
// the bytes consumed and a running SHA-256 over them, whose digest is taken from a copy so reading can
// go on.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/sha256.hpp"

namespace zu::runtime {

class EventPrefix {
 public:
  explicit EventPrefix(std::string scope);

  void consume(std::string_view bytes);
  // The digest of the bytes so far, as 64 lower-case hexadecimal characters.
  std::string digest() const;
  std::uint64_t count() const { return count_; }
  const std::string& scope() const { return scope_; }

 private:
  std::string scope_;
  std::uint64_t count_ = 0;
  core::Sha256 sha_;
};

}  // namespace zu::runtime

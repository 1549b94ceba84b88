#pragma once
// The observation cursor: "zu1." and the URL-safe base64 (no padding) of the compact JSON
// {"scope":…,"offset":N,"prefix":…}. Decoded strictly: one object with exactly those three members,
// `offset` an integer literal (`1.0` is refused), only white space after it, both digests well formed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/observation/event_prefix.hpp"
#include "runtime/observation/observation_documents.hpp"

namespace zu::runtime {

inline constexpr std::size_t kCursorTextLimit = 2048;

struct Cursor {
  std::string scope;
  std::uint64_t offset = 0;
  std::string prefix;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// invalid_cursor or unsupported_version.
std::expected<Cursor, ObservationError> decode_cursor(std::string_view text);
std::string encode_cursor(const Cursor& cursor);
std::string encode_cursor(const EventPrefix& prefix);

}  // namespace zu::runtime

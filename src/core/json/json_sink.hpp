#pragma once
// The checked compact writer: the insertion-order compact text of a value handed to a byte sink in
// pieces, refusing what JSON cannot carry. Wire bodies and size tests share it, so what is measured is
// what is sent.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::core {

// Where the checked writer puts its text; a false return stops the writing.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// Appends to a string.
class StringJsonSink final : public JsonSink {
 public:
  explicit StringJsonSink(std::string& out) : out_(out) {}
  bool write(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }

 private:
  std::string& out_;
};

// Counts bytes and stops once the count passes the limit; the count saturates.
class SizeLimitSink final : public JsonSink {
 public:
  explicit SizeLimitSink(std::uint64_t limit) : limit_(limit) {}
  bool write(std::string_view bytes) override { return add(bytes.size()); }
  // Counts n more bytes; false once the count is above the limit.
  bool add(std::uint64_t n) noexcept {
    count_ = count_ > UINT64_MAX - n ? UINT64_MAX : count_ + n;
    return count_ <= limit_;
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t limit_;
};

// The same text as write_compact. Fails with code "unwritable_value" for a float that is not finite
// or text (a member name too) that is not UTF-8, and with code "sink_stopped" when the sink refuses.
std::expected<void, JsonError> write_compact_checked(const JsonValue& value, JsonSink& sink);

}  // namespace zu::core

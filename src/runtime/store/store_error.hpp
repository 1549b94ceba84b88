#pragma once
// The one error of the content store, its prune guard, its work locks and its records. The store
// prints nothing: the caller puts the message after its own context.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error/error_record.hpp"

namespace zu::runtime {

struct StoreError {
  enum class Kind : std::uint8_t {
    NotADigest,     // "not a digest: {}"
    Io,             // "the store's {}: {}" with what (a store-relative name) and the message
    JobUnreadable,  // "the job record jobs/{}.json is unreadable: {}" with the key and the message
    Message,        // the text alone
  };

  Kind kind = Kind::Message;
  std::string subject;  // the refused text, what, the key, or the whole message
  std::string detail;   // the message of Io and JobUnreadable

  static StoreError not_a_digest(std::string_view text) { return {Kind::NotADigest, std::string(text), {}}; }
  static StoreError io(std::string_view what, std::string_view message) {
    return {Kind::Io, std::string(what), std::string(message)};
  }
  // An operating-system failure worded by io_error_text.
  static StoreError io(std::string_view what, std::error_code failure) {
    return io(what, core::io_error_text(failure));
  }
  static StoreError job_unreadable(std::string_view key, std::string_view message) {
    return {Kind::JobUnreadable, std::string(key), std::string(message)};
  }
  static StoreError message_only(std::string_view text) { return {Kind::Message, std::string(text), {}}; }

  std::string message() const;
  // The message as the record a verb prints, class Io.
  core::ErrorRecord record() const { return {message(), core::ErrorClass::Io}; }

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// A malformed record: Io under the record's store-relative path, "not a valid record: {}".
StoreError invalid_record(std::string_view record_path, std::string_view reason);

}  // namespace zu::runtime

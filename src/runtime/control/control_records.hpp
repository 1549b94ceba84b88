#pragma once
// The four records of local run control: the `Owner` a live run publishes, the `Request` a client sends,
// the `Reply` the owner answers and the `Receipt` it leaves after the terminal event. Written as compact
// JSON with the members in their fixed order; read strictly (one object, only white space after it,
// every member once, no unknown member, `version` an integer literal from 0 to 255, the rest strings).
// Values are not judged here: the owner and the client do that.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/read_error.hpp"

namespace zu::runtime {

// The largest record text; readers take at most this many bytes.
inline constexpr std::size_t kControlRecordLimit = 16384;

struct Owner {
  std::uint8_t version = 1;
  std::string folder_digest;
  std::string canonical_folder;  // a path; must be UTF-8 to be written
  std::string plan;
  std::string invocation_id;
  std::string owner_nonce;
  std::string socket;
  std::string token;
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Request {
  std::uint8_t version = 1;
  std::string operation;  // "inspect" or "cancel"
  std::string folder_digest;
  std::string plan;
  std::string invocation_id;
  std::string owner_nonce;
  std::string token;
  std::string source;  // "cli" or "sdk"
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::uint8_t version = 1;
  std::string folder_digest;
  std::string plan;
  std::string invocation_id;
  std::string owner_nonce;
  std::string outcome;
  std::string request_status;
  std::string phase;
  std::optional<std::string> code;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct Receipt {
  std::uint8_t version = 1;
  std::string folder_digest;
  std::string plan;
  std::string invocation_id;
  std::string owner_nonce;
  std::string terminal_digest;
  std::string request_status;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Fails only when `canonical_folder` is not UTF-8.
std::expected<std::string, core::ReadError> write_owner_record(const Owner& owner);
std::string write_request_record(const Request& request);
// Followed by one line feed; a missing code is written as null.
std::string write_reply_record(const Reply& reply);
std::string write_receipt_record(const Receipt& receipt);

core::ReadResult<Owner> read_owner_record(std::string_view bytes);
core::ReadResult<Request> read_request_record(std::string_view bytes);
// A missing `code` reads as a null one.
core::ReadResult<Reply> read_reply_record(std::string_view bytes);
core::ReadResult<Receipt> read_receipt_record(std::string_view bytes);

// The four codes a client accepts in a `Reply`.
bool known_refusal_code(std::string_view code);

}  // namespace zu::runtime

/*
 * Words a store error from its kind, subject and detail at the moment the message is asked for,
 * and files a malformed record as an Io error.
 */
#include "runtime/store/store_error.hpp"

#include <fmt/format.h>

namespace zu::runtime {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::NotADigest: return fmt::format("not a digest: {}", subject);
    case Kind::Io: return fmt::format("the store's {}: {}", subject, detail);
    case Kind::JobUnreadable: return fmt::format("the job record jobs/{}.json is unreadable: {}", subject, detail);
    case Kind::Message: return subject;
  }
  // Reached only when kind holds no named enumerator.
  return subject;
}

StoreError invalid_record(std::string_view record_path, std::string_view reason) {
  return StoreError::io(record_path, fmt::format("not a valid record: {}", reason));
}

}  // namespace zu::runtime

#include "runtime/store/store_error.hpp"

namespace zu::runtime {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::NotADigest: return "not a digest: " + subject;
    case Kind::Io: return "the store's " + subject + ": " + detail;
    case Kind::JobUnreadable: return "the job record jobs/" + subject + ".json is unreadable: " + detail;
    case Kind::Message: return subject;
  }
  return subject;
}

StoreError invalid_record(std::string_view record_path, std::string_view reason) {
  return StoreError::io(record_path, "not a valid record: " + std::string(reason));
}

}  // namespace zu::runtime

// The store's error messages.

#include "runtime/store/store_error.hpp"

#include <gtest/gtest.h>

namespace zu::runtime {
namespace {

// Builds one error from each factory, plus one from invalid_record, and compares the full text.
// The same text must appear in the error's record, always with the Io class. Common conditions
// such as a missing file get short fixed wording, while a full disk shows the system's own text
// and number, here 28, which ties that case to Linux. Text given to not_a_digest is repeated
// untouched, quotes and trailing spaces included.
TEST(StoreError, MessagesFollowTheirTemplates) {
  const std::string digest(64, 'a');
  const std::pair<StoreError, std::string> cases[] = {
      {StoreError::not_a_digest("ABC \"x\"  "), "not a digest: ABC \"x\"  "},
      {StoreError::io("files/aa/" + digest, std::make_error_code(std::errc::no_such_file_or_directory)),
       "the store's files/aa/" + digest + ": no such file"},
      {StoreError::io("lock", std::make_error_code(std::errc::permission_denied)),
       "the store's lock: permission denied"},
      {StoreError::io("jobs", std::error_code(ENOSPC, std::system_category())),
       "the store's jobs: No space left on device (os error 28)"},
      {StoreError::job_unreadable(digest, "it is not UTF-8 text"),
       "the job record jobs/" + digest + ".json is unreadable: it is not UTF-8 text"},
      {StoreError::message_only("x.png changed while it was being stored"), "x.png changed while it was being stored"},
      {invalid_record("calls/aa/" + digest + ".json", "the call record has no kind"),
       "the store's calls/aa/" + digest + ".json: not a valid record: the call record has no kind"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(error.record().message, text);
    EXPECT_EQ(error.record().error_class, core::ErrorClass::Io);
  }
}

}  // namespace
}  // namespace zu::runtime

/*
 * Covers how system errors become text, how an error record gains context while carrying its
 * class, and how the ZU_TRY macros hand it up. io_error_text has short words for a missing file
 * and refused access, while os_error_text keeps the system's words and number throughout.
 * io_error_with_path and prefix_error set the class themselves, Io and Input, whereas with_prefix
 * keeps the class it finds. The small functions near the end exist to drive the macros.
 */
#include "core/error/error_record.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

TEST(IoErrorText, WordsByKind) {
  struct Case {
    std::error_code code;
    std::string want;
  };
  // ENOENT comes in both categories because equal numbers in different categories are unequal
  // error codes; the short words must not depend on which one a call reported.
  const Case cases[] = {
      {{ENOENT, std::generic_category()}, "no such file"},
      {{ENOENT, std::system_category()}, "no such file"},
      {{EACCES, std::generic_category()}, "permission denied"},
      {{EPERM, std::system_category()}, "permission denied"},
      {{EISDIR, std::generic_category()}, "Is a directory (os error 21)"},
      {{ENOSPC, std::system_category()}, "No space left on device (os error 28)"},
      // Not an operating-system error: its own words, no error number.
      {std::make_error_code(std::io_errc::stream), std::make_error_code(std::io_errc::stream).message()},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_text(c.code), c.want) << c.code.message();
}

TEST(OsErrorText, EveryOperatingSystemErrorHasItsNumber) {
  EXPECT_EQ(os_error_text({ENOENT, std::generic_category()}), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text({EACCES, std::system_category()}), "Permission denied (os error 13)");
  // The value of a stream error is no operating-system number, so none is appended.
  auto stream = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(os_error_text(stream), stream.message());
}

TEST(PrefixError, ContextFirstAsAnInputError) {
  const ErrorRecord e = prefix_error("shared.yaml", "$ref shared.yaml#/x.default: reserved");
  EXPECT_EQ(e.message, "shared.yaml: $ref shared.yaml#/x.default: reserved");
  EXPECT_EQ(e.error_class, ErrorClass::Input);
}

TEST(IoErrorWithPath, MissingFileAndRefusedAccess) {
  const auto dir = std::filesystem::temp_directory_path() / "zu_error_test_missing";
  // Removing leftovers of an earlier run makes sure the lookup below fails with a real system
  // error.
  std::filesystem::remove_all(dir);
  std::error_code failure;
  (void)std::filesystem::file_size(dir / "b.txt", failure);
  ASSERT_TRUE(failure);
  // The message shows the caller's text "a/b.txt", not the temporary path that failed.
  const auto missing = io_error_with_path("a/b.txt", failure);
  EXPECT_EQ(missing.message, "a/b.txt: no such file");
  EXPECT_EQ(missing.error_class, ErrorClass::Io);
  // The numeric value is pinned as well, so an enumerator inserted before Io would fail here.
  EXPECT_EQ(static_cast<int>(missing.error_class), 6);

  const auto refused = io_error_with_path("service lock", {EACCES, std::generic_category()});
  EXPECT_EQ(refused.message, "service lock: permission denied");
  const auto other = io_error_with_path("saved plan", {EISDIR, std::generic_category()});
  EXPECT_EQ(other.message, "saved plan: Is a directory (os error 21)");
}

// Streaming leaves the class out; code that needs it has to read error_class.
TEST(ErrorRecord, DisplayIsTheMessageAloneForEveryClass) {
  for (auto c : {ErrorClass::Command, ErrorClass::Document, ErrorClass::Input, ErrorClass::Workflow,
                 ErrorClass::Routes, ErrorClass::Io, ErrorClass::Host, ErrorClass::Schema}) {
    std::ostringstream out;
    out << ErrorRecord{"x: broke", c};
    EXPECT_EQ(out.str(), "x: broke");
  }
}

TEST(ErrorRecord, PrefixKeepsClass) {
  const ErrorRecord base{"no such file", ErrorClass::Routes};
  const auto copy = base.with_prefix("routes.yaml");
  EXPECT_EQ(copy.message, "routes.yaml: no such file");
  EXPECT_EQ(copy.error_class, ErrorClass::Routes);
  // Each prefix goes in front of what is there: "bad", then "a: bad", then "b: a: bad".
  auto moved = ErrorRecord{"bad", ErrorClass::Host}.with_prefix("a").with_prefix("b");
  EXPECT_EQ(moved.message, "b: a: bad");
  EXPECT_EQ(moved.error_class, ErrorClass::Host);
}

Result<int> half(int x) {
  if (x % 2 != 0) return fail(ErrorClass::Input, "odd");
  return x / 2;
}
Result<void> check_even(int x) {
  if (x % 2 != 0) return fail(ErrorClass::Input, "odd");
  return {};
}
// ZU_TRY declares its first argument from the result or returns the error from the enclosing
// function. For 8 the steps are 4 and 2; for 6 the first gives 3 and the second fails.
Result<int> quarter(int x) {
  ZU_TRY(h, half(x));
  ZU_TRY(q, half(h));
  return q;
}
Result<int> checked(int x) {
  ZU_TRY_VOID(check_even(x));
  return x;
}

TEST(ErrorRecord, TryReturnsTheFirstErrorUnchanged) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().message, "odd");
  EXPECT_EQ(quarter(6).error().error_class, ErrorClass::Input);
  EXPECT_EQ(checked(4).value(), 4);
  EXPECT_EQ(checked(3).error().message, "odd");
}

}  // namespace
}  // namespace zu::core

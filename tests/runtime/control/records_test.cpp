// The control records: their fixed written form and the strict readers.

#include <gtest/gtest.h>

#include "runtime/control/control_records.hpp"

namespace zu::runtime {
namespace {

// Pins the exact text of the four control records and what their readers accept. The writers are
// compared with literal JSON, so a changed field order or added space fails, while the readers
// take fields in any order but refuse missing, repeated, unknown or wrongly typed ones. The
// request below is both the expected output of the writer and the base from which most of the
// reader's cases are made.
const std::string kRequest =
    R"({"version":1,"operation":"cancel","folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","token":"t","source":"cli"})";

TEST(ControlRecords, AreWrittenCompactInTheirFixedOrder) {
  // The quotes in the folder show that text is escaped as JSON when written.
  Owner owner{1, "f", "/tmp/run \"x\"", "p", "i", "n", "s-n", "t"};
  EXPECT_EQ(*write_owner_record(owner),
            R"({"version":1,"folder_digest":"f","canonical_folder":"/tmp/run \"x\"","plan":"p","invocation_id":"i","owner_nonce":"n","socket":"s-n","token":"t"})");
  // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and the writer gives no
  // record. This is why its result must be tested before use.
  owner.canonical_folder = "/tmp/\xff";
  EXPECT_FALSE(write_owner_record(owner));
  Request request{1, "cancel", "f", "p", "i", "n", "t", "cli"};
  EXPECT_EQ(write_request_record(request), kRequest);
  Reply reply{1, "f", "p", "i", "n", "inspected", "not_accepted", "running", std::nullopt};
  // Of the four forms compared here, the reply alone ends in a line feed, and an absent code is
  // written as null instead of being left out.
  EXPECT_EQ(write_reply_record(reply),
            R"({"version":1,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","outcome":"inspected","request_status":"not_accepted","phase":"running","code":null})"
            "\n");
  Receipt receipt{1, "f", "p", "i", "n", "d", "accepted"};
  EXPECT_EQ(write_receipt_record(receipt),
            R"({"version":1,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","terminal_digest":"d","request_status":"accepted"})");
  EXPECT_EQ(read_owner_record(*write_owner_record(Owner{1, "f", "/r", "p", "i", "n", "s-n", "t"})),
            (Owner{1, "f", "/r", "p", "i", "n", "s-n", "t"}));
  EXPECT_EQ(read_receipt_record(write_receipt_record(receipt)), receipt);
}

TEST(ControlRecords, RequestsAreReadStrictly) {
  // The first "1" in the text is the version's value, so "2" gives
  // {"version":2,"operation":"cancel",...} and the rest is unchanged.
  auto with_version = [](std::string v) {
    std::string text = kRequest;
    text.replace(text.find("1"), 1, v);
    return text;
  };
  // The version must be written as a plain integer from 0 to 255: 1.0 and 1e0 fail although they
  // equal 1, and 256 and -1 fall outside the range. Which version is supported is not the reader's
  // concern. After the closing brace only white space may follow.
  const std::pair<std::string, bool> cases[] = {
      {kRequest, true},
      {kRequest + "\n", true},
      {kRequest + " \t\r\n", true},
      {kRequest + "x", false},
      {kRequest + " {}", false},
      {with_version("2"), true},  // read; the owner refuses it
      {with_version("0"), true},
      {with_version("255"), true},
      {with_version("1.0"), false},
      {with_version("1e0"), false},
      {with_version("256"), false},
      {with_version("-1"), false},
      {with_version("\"1\""), false},
      {R"({"version":1,"version":1,"operation":"cancel","folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","token":"t","source":"cli"})", false},
      {R"({"version":1,"operation":"cancel","folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","token":"t","source":"cli","extra":1})", false},
      {R"({"version":1,"operation":"cancel","folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","token":"t"})", false},
      {R"({"source":"cli","token":"t","owner_nonce":"n","invocation_id":"i","plan":"p","folder_digest":"f","operation":"cancel","version":1})", true},
      {R"({"version":1,"operation":5,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","token":"t","source":"cli"})", false},
      {R"([1,"cancel","f","p","i","n","t","cli"])", false},
      {"", false},
      {"{\"version\":1,\"operation\":\"c\xff\"}", false},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(read_request_record(text).has_value(), readable) << text;
  auto failure = read_request_record(R"({"version":1})");
  // Fatal, because the error may only be read when there is no value.
  ASSERT_FALSE(failure);
  EXPECT_NE(failure.error().message.find("missing field"), std::string::npos) << failure.error().message;
}

TEST(ControlRecords, AReplyWithoutCodeReadsAsANullCode) {
  // The closing brace is left off so that each case can add its own ending.
  const std::string base =
      R"({"version":1,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","outcome":"error","request_status":"not_accepted","phase":"running")";
  auto absent = read_reply_record(base + "}");
  auto null = read_reply_record(base + R"(,"code":null})");
  auto given = read_reply_record(base + R"(,"code":"unauthorized"})");
  ASSERT_TRUE(absent && null && given);
  EXPECT_EQ(absent->code, std::nullopt);
  // Whole replies are compared, so a missing code and a null one cannot be told apart after
  // reading.
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(given->code, "unauthorized");
  // The code may be missing or null, but a number in its place is still refused.
  EXPECT_FALSE(read_reply_record(base + R"(,"code":7})"));
  EXPECT_TRUE(read_reply_record(write_reply_record(*given)));  // its own line feed is white space
}

TEST(ControlRecords, KnownRefusalCodes) {
  for (const char* code : {"unauthorized", "record_error", "unsupported_version", "invocation_mismatch"})
    EXPECT_TRUE(known_refusal_code(code)) << code;
  // Names outside the four are not refusal codes, the empty string included, and the match is
  // case-sensitive: "Unauthorized" fails where "unauthorized" passes.
  for (const char* code : {"", "unavailable", "owner_lost", "Unauthorized"}) EXPECT_FALSE(known_refusal_code(code)) << code;
}

}  // namespace
}  // namespace zu::runtime

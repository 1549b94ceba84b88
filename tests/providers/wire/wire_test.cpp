// The Retry-After reader and the reduction of provider error bodies and request ids.

#include <gtest/gtest.h>

#include "providers/wire/error_body.hpp"
#include "providers/wire/retry_after.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using namespace std::chrono;

// Delays expected from date headers are measured from this fixed instant, so 12:00:30 on the same
// day means 30 seconds.
const system_clock::time_point kNow = sys_days(year(2026) / 1 / 1) + hours(12);  // Thu, 01 Jan 2026 12:00:00

// Up to twelve digits may stand before the point and up to nine after it; thirteen or ten are
// refused. The point may end the number but not begin it. Blanks around the number are ignored,
// while signs and exponents are not accepted.
TEST(RetryAfter, NumberForms) {
  for (const char* yes : {"120", " 1.5 ", "1.", "0.000000001", "123456789012", "7"}) EXPECT_TRUE(retry_after_number(yes)) << yes;
  for (const char* no : {".5", "1e3", "-1", "1.2.3", "1234567890123", "", "1.0000000001", "+1", "1 2"})
    EXPECT_FALSE(retry_after_number(no)) << no;
}

TEST(RetryAfter, DelayRoundsToTheNanosecondAndStopsAtADay) {
  EXPECT_EQ(delay_from_seconds(0.0000000004), nanoseconds(0));
  // The input is 0.4 nanoseconds short of two seconds, so the nearest nanosecond is two seconds
  // exactly.
  EXPECT_EQ(delay_from_seconds(1.9999999996), seconds(2));
  EXPECT_EQ(delay_from_seconds(1.5), milliseconds(1500));
  EXPECT_EQ(delay_from_seconds(90000), seconds(86400));
  // This many seconds would overflow a 64-bit count of nanoseconds, so the limit of one day has to
  // apply before the conversion.
  EXPECT_EQ(delay_from_seconds(999999999999.0), seconds(86400));
}

// The millisecond header is tried first, and one that cannot be read falls through to retry-after,
// as "soon" does. A date already past gives a delay of zero, so the caller may retry at once,
// whereas a date before 1970 gives no delay. Second 60 is accepted and counts as the next minute;
// hour 24 and day 32 are refused.
TEST(RetryAfter, HeadersInOrderOfPreference) {
  struct Case {
    HttpHeaders headers;
    std::optional<nanoseconds> want;
  } cases[] = {
      {{{"retry-after", "7"}}, seconds(7)},
      {{{"Retry-After-Ms", "1500"}, {"retry-after", "30"}}, milliseconds(1500)},
      {{{"retry-after-ms", "soon"}, {"retry-after", "30"}}, seconds(30)},
      {{{"retry-after", "1234567"}}, seconds(86400)},
      {{{"retry-after", "1."}}, seconds(1)},
      {{{"retry-after", ".5"}}, std::nullopt},
      {{{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}}, nanoseconds(0)},
      {{{"retry-after", "sun, 06 Nov 1994 08:49:37 GMT"}}, std::nullopt},
      {{{"retry-after", "Sunday, 06-Nov-94 08:49:37 GMT"}}, std::nullopt},
      {{{"retry-after", "Mon, 01 Jan 2026 12:00:30 GMT"}}, seconds(30)},  // the day name need not match
      {{{"retry-after", " Thu,\t1  Jan 2026 12:01:00 GMT "}}, seconds(60)},
      {{{"retry-after", "Thu, 01 Jan 9999 00:00:00 GMT"}}, seconds(86400)},  // no overflow
      {{{"retry-after", "Thu, 32 Jan 2026 12:00:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Thu, 01 Jan 2026 24:00:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Thu, 01 Jan 2026 12:00:60 GMT"}}, seconds(60)},
      {{{"retry-after", "Thu, 01 Jan 1969 12:00:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Thu, 01 Jan 2026 12:00:00 UTC"}}, std::nullopt},
      {{{"retry-after", "Thu, 01 Jan 2026 12:00:00 GMT extra"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Taking the last header of an empty list would be undefined, so the final row prints an empty
    // text.
    EXPECT_EQ(parse_http_date(c.headers, kNow), c.want) << (c.headers.empty() ? "" : c.headers.back().second);
  }
  // Day 31 of February runs into March, as the day is not held to the month.
  auto feb = parse_imf_fixdate("Sat, 31 Feb 2026 00:00:00 GMT");
  ASSERT_TRUE(feb);
  // February 2026 has 28 days, so day 31 lands three days after the 28th.
  EXPECT_EQ(*feb, sys_days(year(2026) / 3 / 3));
}

// Header names are compared without regard to case and tried in a fixed order of preference,
// whatever their order in the response.
TEST(RequestId, FirstHeaderPresentDecides) {
  EXPECT_EQ(request_id_header({{"Request-Id", "b"}, {"X-Request-ID", "a-1:2.3_x"}}), "a-1:2.3_x");
  // The preferred header is present but one character over the limit of 96. It still decides, so
  // the good request-id after it is not used.
  EXPECT_EQ(request_id_header({{"x-request-id", std::string(97, 'a')}, {"request-id", "ok"}}), std::nullopt);
  EXPECT_EQ(request_id_header({{"x-openrouter-request-id", "gen-1"}, {"request-id", "other"}}), "gen-1");
  EXPECT_EQ(request_id_header({{"request-id", "has blank"}}), std::nullopt);
  EXPECT_EQ(append_request_id("m", {{"request-id", "r1"}}), "m (request r1)");
  EXPECT_EQ(append_request_id("m", {}), "m");
}

TEST(ErrorBody, ReadsTheErrorObjectAndItsUpstreamOne) {
  EXPECT_FALSE(read_error_field(R"({"error":"text"})"));
  EXPECT_FALSE(read_error_field("<html>"));
  EXPECT_FALSE(read_error_field("[1]"));
  // The raw text inside metadata is not JSON, so the outer error object is returned.
  auto outer = read_error_field(R"({"error":{"code":1,"metadata":{"raw":"not json"}}})");
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->find("code")->as_u64(), 1u);
  // Here raw is itself a JSON document held in a string. Its own error object replaces the outer
  // one, so code 2 is found and not 1.
  auto inner = read_error_field(R"({"error":{"code":1,"metadata":{"raw":"{\"error\":{\"code\":2}}"}}})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->find("code")->as_u64(), 2u);
}

// Free text from a provider is not repeated. A message is reduced to known phrases found in it,
// and type, code and param appear if they are short identifiers.
TEST(ErrorBody, DescribesOnlyHintsAndShortIdentifiers) {
  auto filters = testing::test_filters();
  struct Case {
    // In the first row case is ignored, and the phrases come out in the describer's own order:
    // response_format opens the message but is listed last. A null, a fraction or a value with a
    // blank drops its field, and with no field left there is no description.
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"error":{"message":"Response_Format: required must include every key; INVALID JSON SCHEMA"}})",
       "message=invalid schema, required must include every key, response_format"},
      {R"({"error":{"type":"invalid_request","code":400,"param":null}})", "type=invalid_request; code=400"},
      {R"({"error":{"code":4.5,"param":"has blank"}})", std::nullopt},
      {R"({"error":{"message":"nothing known"}})", std::nullopt},
      {R"({"error":{"message":"bad key sk-planted here","type":"sk-planted","code":"x_sk-planted"}})", std::nullopt},
      {R"({"error":{"message":"unsupported parameter sk-planted","param":"temperature"}})",
       "message=unsupported parameter; param=temperature"},
      {R"({"error":"flat"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = describe_error_body(c.body, filters);
    EXPECT_EQ(got, c.want) << c.body;
    if (got) {
      // The planted key is searched for on its own, so a careless change to an expected text
      // cannot let it through unnoticed.
      EXPECT_EQ(got->find("sk-planted"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zu::providers

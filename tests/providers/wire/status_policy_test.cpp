// The one reader of status policies, where the providers' own tables do not reach: the quotable
// Retry-After forms, where a quote may come from, and a status that no rule reads.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "providers/wire/status_policy.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using runtime::ProviderError;
using namespace std::chrono_literals;

TEST(QuotableRetryAfter, NumbersAndTexts) {
  // The first two flags are for numbers of at most six digits before the point, with up to three
  // after it or with none; the third is for the separate rule on texts.
  struct Case {
    const char* value;
    bool six_three, six_whole, text;
  } cases[] = {
      {"7", true, true, true},
      {"123456", true, true, true},
      {"1234567", false, false, true},
      {"1.5", true, false, false},
      {"1.2345", false, false, false},
      {"1.", false, false, false},
      {".5", false, false, false},
      {"", false, false, false},
      {"20s", false, false, true},
      {"Thu, 01 Jan 1970 00:00:05 GMT", false, false, true},
      {"in a <moment>", false, false, false},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // template arguments.
    EXPECT_EQ((quotable_number<6, 3>(c.value)), c.six_three) << c.value;
    EXPECT_EQ((quotable_number<6, 0>(c.value)), c.six_whole) << c.value;
    // The text rule is no wider version of the number rule: it takes "1234567" and an HTTP date,
    // which the number forms refuse, yet it refuses "1.5", which the first form takes.
    EXPECT_EQ(quotable_retry_after_text(c.value), c.text) << c.value;
  }
}

// The suffix is empty whenever the chosen source has nothing that may be quoted, so it can be
// appended to a message without a check.
TEST(RetryAfterSuffix, TheHeaderAsSentTrimmedOrTheDelayRead) {
  const HttpResponse padded{429, {{"retry-after", " 30 "}}, ""};
  // The blanks around 30 are part of the value as sent, so the number test fails and nothing is
  // quoted. The trimmed source below quotes the same header.
  const RetryAfterQuote as_sent{.source = QuoteSource::Header, .quotable = quotable_number<6, 3>};
  const RetryAfterQuote trimmed{.source = QuoteSource::TrimmedHeader, .quotable = quotable_number<6, 3>, .unit = " s"};
  // This source quotes the delay passed as third argument and ignores the header, hence 2.5 s and
  // not 30 s below.
  const RetryAfterQuote delay{.source = QuoteSource::Delay, .unit = " s"};
  EXPECT_EQ(retry_after_suffix(as_sent, padded, std::nullopt), "");
  EXPECT_EQ(retry_after_suffix(trimmed, padded, std::nullopt), "; retry-after 30 s");
  EXPECT_EQ(retry_after_suffix(delay, padded, 2500ms), "; retry-after 2.5 s");
  EXPECT_EQ(retry_after_suffix(delay, padded, std::nullopt), "");
  // A default quote names no source, so even a known delay adds nothing.
  EXPECT_EQ(retry_after_suffix({}, padded, 1s), "");
}

// An extra condition for a rule, reading the code inside the body's error object.
bool teapot_body(const StatusAnswer& answer) { return answer.error_text("code") == "teapot"; }

TEST(StatusError, RulesInOrderAndAStatusNoRuleReadsFailsRetryably) {
  // The ranges overlap at 418 on purpose, so order and condition decide. A teapot body stops at
  // the first rule; with another code the condition fails and the search goes on to the 400 to 499
  // rule.
  constexpr StatusRule rules[] = {
      {.low = 418, .high = 418, .outcome = StatusOutcome::Refused, .when = teapot_body},
      {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::NothingIfObject, .error_object = true},
  };
  const StatusPolicy policy{.rules = rules, .request_id = true};
  const TextFilters filters = testing::test_filters();
  auto error = [&](HttpResponse response) {
    // The epoch serves as the current time, which keeps the result independent of the clock.
    return status_error(policy, filters, "Service", response, std::chrono::system_clock::time_point{});
  };
  ProviderError teapot = error({418, {}, R"({"error":{"code":"teapot"}})"});
  EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(teapot.value));
  // The policy asks for a request id, but the response has no such header, so the message ends
  // after the status.
  EXPECT_EQ(teapot.message(), "Service returned HTTP 418");

  ProviderError other = error({418, {{"x-request-id", "r1"}}, R"({"error":{"code":"kettle"}})"});
  auto* refused = std::get_if<ProviderError::Failed>(&other.value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(other.message(), "Service returned HTTP 418 (request r1)");
  EXPECT_FALSE(refused->retryable);
  EXPECT_TRUE(refused->error_object);
  // The charge rule sets the cost to zero because the body holds an error object. That is a known
  // cost, unlike the empty one for the 503 below.
  EXPECT_EQ(refused->cost, core::Usd{0});

  // No rule covers 503. The fallback is a retryable failure whose cost is left unknown.
  ProviderError unread = error({503, {}, "{}"});
  auto* failed = std::get_if<ProviderError::Failed>(&unread.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->retryable);
  EXPECT_FALSE(failed->error_object);
  EXPECT_EQ(failed->cost, std::nullopt);
}

}  // namespace
}  // namespace zu::providers

// The checks every adapter shares: a route's contract under each way of matching its version, and a
// transport failure read as the provider's error under each provider's terms.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/transport_failure.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;
using runtime::ProviderError;

// Runs contract_refusal and provider_error_from_transport over tables of inputs and settings,
// comparing the outcome and its exact text. The contract table tells three outcomes apart: no
// value for a pass, an empty string for a refusal without explanation, and a sentence that names
// an unexpected member. The transport table pairs an error kind and its sent flag with a
// provider's terms, then checks which alternative of ProviderError results. Each transport message
// carries a planted key that must come out redacted, so the filters are exercised in every row.
JsonValue json(const char* text) { return core::parse_json(text).value(); }

TEST(RouteContract, EachWayOfMatchingTheVersionAndTheMembers) {
  // A null contract passes even under the strictest settings, and a null member counts as absent.
  // Unread ignores the version, so "9" passes, but still compares the adapter when one is given.
  // SameValue also compares the type: the string "1" matches and the integer 1 does not. The
  // adapter and adapter_behavior members are accepted under only_known without being listed in
  // members.
  struct Case {
    const char* contract;
    BehaviorMatch match;
    bool only_known;
    std::optional<std::string> refusal;  // nothing: passes
  } cases[] = {
      {"null", BehaviorMatch::IntegerOne, true, std::nullopt},
      {"[]", BehaviorMatch::Unread, false, ""},
      {R"("a")", BehaviorMatch::Unread, false, ""},
      {R"({"adapter":"a","adapter_behavior":"9","x":1})", BehaviorMatch::Unread, false, std::nullopt},
      {R"({"adapter":"b"})", BehaviorMatch::Unread, false, ""},
      {R"({"adapter":1})", BehaviorMatch::Unread, false, ""},
      {R"({"adapter":null,"adapter_behavior":null})", BehaviorMatch::IntegerOne, true, std::nullopt},
      {R"({"adapter_behavior":"1"})", BehaviorMatch::SameValue, false, std::nullopt},
      {R"({"adapter_behavior":1})", BehaviorMatch::SameValue, false, ""},
      {R"({"adapter_behavior":1})", BehaviorMatch::IntegerOne, false, std::nullopt},
      {R"({"adapter_behavior":"1"})", BehaviorMatch::NumberOne, false, ""},
      {R"({"adapter_behavior":2})", BehaviorMatch::NumberOne, false, ""},
      {R"({"kept":1,"extra":2})", BehaviorMatch::Unread, true, "the contract takes no member extra"},
      {R"({"kept":1})", BehaviorMatch::Unread, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // The adapter, the behavior and the known members are the same for all rows. The behavior is
    // the string "1", yet IntegerOne accepts an integer 1, which shows that this mode does not
    // compare with it.
    EXPECT_EQ(contract_refusal(json(c.contract), {.adapter = "a",
                                                   .behavior_match = c.match,
                                                   .behavior = JsonValue("1"),
                                                   .only_known_members = c.only_known,
                                                   .members = {"kept"}}),
              c.refusal)
        << c.contract;
  }
  // The reader keeps 1.0 as the integer 1; a float one comes only from a value built in memory.
  core::JsonObject floating;
  floating.insert({"adapter_behavior", JsonValue::float_unchecked(1.0)});
  // IntegerOne looks at how the number is stored and refuses the float, while NumberOne looks at
  // its value and accepts it.
  EXPECT_EQ(contract_refusal(JsonValue(floating), {.adapter = "a", .behavior_match = BehaviorMatch::IntegerOne}), "");
  EXPECT_EQ(contract_refusal(JsonValue(floating), {.adapter = "a", .behavior_match = BehaviorMatch::NumberOne}),
            std::nullopt);
}

TEST(TransportFailure, EachKindUnderEachProvidersTerms) {
  const TextFilters filters = testing::test_filters();
  // These values are labels for the table and do not follow the order of the alternatives in
  // ProviderError; the check below maps them to variant indexes.
  enum Kind { Refused, Failed, NotSent, Uncertain };
  // A provider's own words for a submission that may have been taken.
  constexpr auto maybe_taken = [](std::string_view message) { return "X may be taken (" + std::string(message) + ")"; };
  // An Invalid error that was not sent is Refused under all the terms tried here;
  // invalid_before_sent extends that to one flagged as sent. Other unsent errors become NotSent.
  // For a request that was sent, left picks the outcome: Failed by default, otherwise NotSent or
  // Uncertain, the latter worded by left_text. With unsent_as_left, an unsent Connect error takes
  // the wording of a sent one, "X failed", though it stays NotSent.
  struct Case {
    TransportErrorKind kind;
    bool sent;
    TransportFailureTerms terms;
    Kind expected;
    const char* message;
  } cases[] = {
      {TransportErrorKind::Invalid, false, {}, Refused, "X was not sent: key [redacted]"},
      {TransportErrorKind::Invalid, true, {}, Failed, "X failed: key [redacted]"},
      {TransportErrorKind::Invalid, true, {.invalid_before_sent = true}, Refused, "X was not sent: key [redacted]"},
      {TransportErrorKind::Timeout, true, {.after_sending = "failed after sending"}, Failed,
       "X failed after sending: key [redacted]"},
      {TransportErrorKind::Connect, false, {.invalid_before_sent = true}, NotSent, "X was not sent: key [redacted]"},
      {TransportErrorKind::Broken, false, {}, NotSent, "X was not sent: key [redacted]"},
      {TransportErrorKind::Invalid, false, {.left = LeftRequest::NotSent, .unsent_as_left = true}, Refused,
       "X was not sent: key [redacted]"},
      {TransportErrorKind::Connect, false, {.left = LeftRequest::NotSent, .unsent_as_left = true}, NotSent,
       "X failed: key [redacted]"},
      {TransportErrorKind::Timeout, true, {.left = LeftRequest::NotSent}, NotSent, "X failed: key [redacted]"},
      {TransportErrorKind::Invalid, true, {.left = LeftRequest::NotSent}, NotSent, "X failed: key [redacted]"},
      {TransportErrorKind::Invalid, false, {.left = LeftRequest::Uncertain, .left_text = maybe_taken}, Refused,
       "X was not sent: key [redacted]"},
      {TransportErrorKind::Connect, false, {.left = LeftRequest::Uncertain, .left_text = maybe_taken}, NotSent,
       "X was not sent: key [redacted]"},
      {TransportErrorKind::Broken, true, {.left = LeftRequest::Uncertain, .left_text = maybe_taken}, Uncertain,
       "X may be taken (key [redacted])"},
      {TransportErrorKind::Invalid, true, {.left = LeftRequest::Uncertain, .left_text = maybe_taken}, Uncertain,
       "X may be taken (key [redacted])"},
  };
  for (const Case& c : cases) {
    const ProviderError error =
        provider_error_from_transport(TransportError{c.kind, "key sk-planted", c.sent}, "X", filters, c.terms);
    // Index 1 is Refused, 2 is Failed, 3 is Uncertain and 0 is NotSent, so reordering the
    // alternatives of ProviderError::value means changing these numbers.
    EXPECT_EQ(error.value.index(), c.expected == Refused    ? 1u
                                   : c.expected == Failed    ? 2u
                                   : c.expected == Uncertain ? 3u
                                                             : 0u)
        << c.message;
    EXPECT_EQ(error.message(), c.message);
    // get_if gives null for the other alternatives, so these details are checked only where they
    // exist. A failure in transport can be retried, has no error object from the provider, and
    // leaves the cost unknown rather than zero.
    if (const auto* failed = std::get_if<ProviderError::Failed>(&error.value)) {
      EXPECT_TRUE(failed->retryable);
      EXPECT_FALSE(failed->error_object);
      EXPECT_EQ(failed->cost, std::nullopt);
    }
    // No answer arrived, so there was no retry-after header to read and the wait stays empty.
    if (const auto* not_sent = std::get_if<ProviderError::NotSent>(&error.value)) {
      EXPECT_EQ(not_sent->retry_after, std::nullopt) << c.message;
    }
  }
}

}  // namespace
}  // namespace zu::providers

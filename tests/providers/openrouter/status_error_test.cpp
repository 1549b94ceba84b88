// The OpenRouter status mapping: each status class to its ProviderError, retry delays, redirects,
// redaction and the 500-character cut, and the cost OpenRouter reports.

#include <gtest/gtest.h>

#include "core/money/money.hpp"
#include "providers/openrouter/status_error.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using runtime::ProviderError;
using namespace std::chrono;

// Builds the value side of SendOutcome, so even a 4xx or 5xx counts as an answer here. Transport
// failures take the other side and are built with std::unexpected in the tests.
SendOutcome answer(std::uint16_t status, std::string body, HttpHeaders headers = {}) {
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// Maps an outcome that must fail and hands back its error. The clock argument is pinned to the
// epoch, so no result depends on when the test runs.
ProviderError error_of(SendOutcome outcome) {
  auto r = http_status_error(testing::test_filters(), "OpenRouter", std::move(outcome), system_clock::time_point{});
  EXPECT_FALSE(r.has_value());
  return r ? ProviderError{ProviderError::Uncertain{"unexpected answer"}} : r.error();
}

TEST(OpenRouterStatus, TwoHundredsPassUnchanged) {
  auto r = http_status_error(testing::test_filters(), "OpenRouter", answer(204, "b"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "b");
}

TEST(OpenRouterStatus, TransportFailuresBySentAndKind) {
  // The last field tells whether the request had gone out. A timeout after sending becomes a
  // retryable Failed, while the two unsent cases below split by kind: Invalid gives InvalidRequest
  // and Connect gives NotSent.
  auto sent = error_of(std::unexpected(TransportError{TransportErrorKind::Timeout, "the request to https://x timed out after 2.5 s", true}));
  // get_if returns a pointer into the variant, so the error has to stay in a named local while the
  // pointer is used.
  auto* f = std::get_if<ProviderError::Failed>(&sent.value);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "OpenRouter failed: the request to https://x timed out after 2.5 s");
  EXPECT_TRUE(f->retryable);
  EXPECT_FALSE(f->error_object);
  auto invalid = error_of(std::unexpected(TransportError{TransportErrorKind::Invalid, "the network is off (VELTO_ZU_NETWORK=off)", false}));
  ASSERT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(invalid.value));
  EXPECT_EQ(invalid.message(), "OpenRouter was not sent: the network is off (VELTO_ZU_NETWORK=off)");
  auto refused = error_of(std::unexpected(TransportError{TransportErrorKind::Connect, "could not connect to https://x", false}));
  auto* n = std::get_if<ProviderError::NotSent>(&refused.value);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->retry_after, std::nullopt);
}

TEST(OpenRouterStatus, StatusClasses) {
  // Only the type field of this object shows up in the expected messages; the provider's own text,
  // "bad", is left out.
  const std::string object = R"({"error":{"message":"bad","type":"invalid_request"}})";
  // A usable retry-after turns a 503 into NotSent with that delay; without one it is a retryable
  // Failed. A 429 is NotSent either way: 7 gives 7 seconds, 1234567 is capped at 86400 (one day),
  // and "soon" gives no delay. The error_object flag needs more than an object in the body: the
  // 400 sets it, the 500 does not.
  struct Case {
    std::uint16_t status;
    std::string body;
    HttpHeaders headers;
    // These numbers are positions in the variant inside ProviderError, so reordering its
    // alternatives means renumbering the rows.
    int variant;  // 0 NotSent, 2 Failed
    bool retryable, error_object;
    std::string message;
    std::optional<nanoseconds> delay;
  } cases[] = {
      {429, "", {{"Retry-After", "7"}}, 0, false, false, "OpenRouter was rate limited (HTTP 429); retry-after 7", seconds(7)},
      {429, "", {{"retry-after", "1234567"}}, 0, false, false, "OpenRouter was rate limited (HTTP 429)", seconds(86400)},
      {429, "", {{"retry-after", "soon"}, {"x-request-id", "r9"}}, 0, false, false, "OpenRouter was rate limited (HTTP 429)", std::nullopt},
      {503, object, {{"retry-after", "2"}}, 0, false, false, "OpenRouter returned HTTP 503: type=invalid_request", seconds(2)},
      {503, "overloaded", {}, 2, true, false, "OpenRouter returned HTTP 503", std::nullopt},
      {408, "", {}, 2, true, false, "OpenRouter returned HTTP 408", std::nullopt},
      {302, "", {{"location", "https://elsewhere"}}, 2, false, false,
       "OpenRouter was redirected (HTTP 302); check OPENROUTER_BASE_URL", std::nullopt},
      {400, R"({"error": {"message": "bad"}})", {}, 2, false, true, "OpenRouter returned HTTP 400", std::nullopt},
      {400, "<html>bad</html>", {{"x-request-id", "req-1"}}, 2, false, false, "OpenRouter returned HTTP 400 (request req-1)", std::nullopt},
      {500, object, {}, 2, true, false, "OpenRouter returned HTTP 500: type=invalid_request", std::nullopt},
      {600, "", {}, 2, true, false, "OpenRouter returned HTTP 600", std::nullopt},
      {101, "", {}, 2, true, false, "OpenRouter returned HTTP 101", std::nullopt},
  };
  for (const Case& c : cases) {
    ProviderError e = error_of(answer(c.status, c.body, c.headers));
    EXPECT_EQ(static_cast<int>(e.value.index()), c.variant) << c.status;
    EXPECT_EQ(e.message(), c.message) << c.status;
    // The delay column is checked for NotSent rows alone, and retryable and error_object for
    // Failed rows alone; in the other rows those columns are just filler.
    if (auto* n = std::get_if<ProviderError::NotSent>(&e.value)) {
      EXPECT_EQ(n->retry_after, c.delay) << c.status;
    }
    if (auto* f = std::get_if<ProviderError::Failed>(&e.value)) {
      EXPECT_EQ(f->retryable, c.retryable) << c.status;
      EXPECT_EQ(f->error_object, c.error_object) << c.status;
    }
  }
}

// A refusal with an error object was turned away before any work: it costs what OpenRouter reports with
// it, nothing otherwise. Whatever else failed leaves the charge unknown.
TEST(OpenRouterStatus, ARefusalWithAnErrorObjectCostsNothingUnlessReported) {
  const std::string object = R"({"error":{"message":"Insufficient credits","code":402}})";
  // Zero and nullopt mean different things: a known charge of nothing against an unknown charge. A
  // reported 0.003 dollars is 3000 micros. The 422 row reports a cost with is_byok but no upstream
  // amount, which yields no usable total, so it falls back to zero. The same error object under
  // 500, 408 or 302 leaves the cost unknown.
  const struct {
    std::uint16_t status;
    std::string body;
    std::optional<std::int64_t> micros;
  } cases[] = {
      {400, R"({"error":{"message":"bad"}})", 0},
      {402, object, 0},
      {404, R"({"error":{"metadata":{"raw":"{\"error\":{\"code\":\"gone\"}}"}}})", 0},
      {403, R"({"error":{"message":"flagged"},"usage":{"cost":0.003}})", 3000},
      {422, R"({"error":{"message":"x"},"usage":{"cost":0.002,"is_byok":true}})", 0},
      {400, "<html>bad</html>", std::nullopt},
      {404, "", std::nullopt},
      {500, object, std::nullopt},
      {503, "overloaded", std::nullopt},
      {408, object, std::nullopt},
      {302, object, std::nullopt},
  };
  for (const auto& c : cases) {
    ProviderError e = error_of(answer(c.status, c.body));
    auto* f = std::get_if<ProviderError::Failed>(&e.value);
    // No row carries a retry-after header, so even the 503 must come out as Failed. A mismatch
    // ends the whole test, since the pointer is dereferenced below.
    ASSERT_TRUE(f) << c.status << " " << c.body;
    if (c.micros)
      EXPECT_EQ(f->cost, core::Usd{*c.micros}) << c.status << " " << c.body;
    else
      EXPECT_EQ(f->cost, std::nullopt) << c.status << " " << c.body;
  }
  auto reset = error_of(std::unexpected(TransportError{TransportErrorKind::Broken, "the connection was reset", true}));
  auto* f = std::get_if<ProviderError::Failed>(&reset.value);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cost, std::nullopt);
}

TEST(OpenRouterStatus, MessagesAreRedactedAndCut) {
  std::string words;
  // 120 times 5 characters gives 600, enough to pass the limit before the planted key is reached.
  for (int i = 0; i < 120; ++i) words += "word ";
  ProviderError e = error_of(std::unexpected(TransportError{TransportErrorKind::Broken, words + "sk-planted", true}));
  EXPECT_EQ(e.message().find("sk-planted"), std::string::npos);
  // size() counts bytes: the ellipsis is one character but three bytes in UTF-8, hence 502 for a
  // 500-character message.
  EXPECT_EQ(e.message().size(), 499 + 3);  // 499 characters and the ellipsis
  // This message is far below the limit, so the key can disappear only through redaction.
  ProviderError id = error_of(answer(400, "", {{"x-request-id", "sk-planted"}}));
  EXPECT_EQ(id.message(), "OpenRouter returned HTTP 400 (request [redacted])");
}

// The amount reader passed to read_openrouter_cost. Testing for a number first makes a quoted
// amount such as "0.01" unreadable, whatever usd_from_json would do with a string.
std::optional<core::Usd> amount(const core::JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  auto r = core::usd_from_json(v);
  return r ? std::optional<core::Usd>(*r) : std::nullopt;
}

TEST(OpenRouterCost, CostUpstreamAndOwnKeys) {
  // The upstream cost is added to OpenRouter's own: 0.002 + 0.01 dollars is 12000 micros. With
  // is_byok set and no upstream figure the total is unknown, not 2000. A null upstream counts as
  // absent, but one of the wrong type voids the whole cost.
  struct Case {
    std::string usage;
    std::optional<std::int64_t> micros;
  } cases[] = {
      {R"({"cost":0.002})", 2000},
      {R"({"cost":0.002,"is_byok":true})", std::nullopt},
      {R"({"cost":0.002,"is_byok":true,"cost_details":{"upstream_inference_cost":0.01}})", 12000},
      {R"({"cost":0.002,"cost_details":{"upstream_inference_cost":null}})", 2000},
      {R"({"cost":0.002,"cost_details":{"upstream_inference_cost":"0.01"}})", std::nullopt},
      {R"({"cost":"0.002"})", std::nullopt},
      {R"({"tokens":3})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto usage = core::parse_json(c.usage);
    auto got = read_openrouter_cost(&*usage, amount);
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->micros) : std::nullopt, c.micros) << c.usage;
  }
  // A null pointer stands for an answer without usage and gives no cost.
  EXPECT_EQ(read_openrouter_cost(nullptr, amount), std::nullopt);
}

TEST(OpenRouterMusic, MediaTypeOrAWordedRefusal) {
  // A stub that accepts two spellings and folds them into one. Its error text, "no", must not
  // surface in the refusal expected below.
  auto normalize = [](std::string_view t) -> std::expected<std::string, std::string> {
    if (t == "audio/mpeg" || t == "audio/mp3") return std::string("audio/mpeg");
    return std::unexpected(std::string("no"));
  };
  EXPECT_EQ(music_media_type("audio/mp3", normalize).value(), "audio/mpeg");
  // The refusal quotes the received type trimmed, in lower case and without its parameters.
  EXPECT_EQ(music_media_type(" Text/HTML; charset=x", normalize).error(),
            "OpenRouter music generation: expected audio media type, received text/html");
  // When the received value holds a planted key, the whole "received" part is dropped instead of
  // being quoted in redacted form.
  EXPECT_EQ(music_media_type("text/html sk-planted", normalize).error(), "OpenRouter music generation: expected audio media type");
}

}  // namespace
}  // namespace zu::providers

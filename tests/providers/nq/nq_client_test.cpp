// The gateway client without the network: the client id from each road of its random source, the
// idempotency key and its renewals, and the classification of every failed answer with its wording,
// retry flag and charge.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <openssl/evp.h>

#include "providers/nq/client_id.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/nq_errors.hpp"
#include "providers/registry/provider_setup.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using runtime::ProviderError;

// Also planted as a request id in the last row of EveryFailedAnswer, where the message must show
// `[redacted]` in its place.
constexpr const char* kNqKey = "nq-unit-key-0123456789";

// Replaces the random source, the clock and the process id, so that each fallback can be forced
// and its result predicted. As built it offers neither the call nor the device, which leads to the
// digest.
class ScriptedEntropy final : public EntropySource {
 public:
  std::deque<long> calls;  // what each getrandom call answers: bytes written (filled with 0xab) or -errno
  bool device = false;
  int device_reads = 0;
  std::int64_t nanos = 0;
  long random_call(std::span<unsigned char> out) override {
    // A script that has run out answers as a system without the call would.
    if (calls.empty()) return -ENOSYS;
    long n = calls.front();
    calls.pop_front();
    // The fill is limited to the buffer although the scripted count is returned as it is. A count
    // below the buffer's size leaves the remaining bytes for the next call.
    if (n > 0) std::memset(out.data(), 0xab, std::min<std::size_t>(out.size(), static_cast<std::size_t>(n)));
    return n;
  }
  bool random_device(std::span<unsigned char> out) override {
    // Counted before the outcome is known, so refused attempts show up as well.
    ++device_reads;
    if (device) std::memset(out.data(), 0x5c, out.size());
    return device;
  }
  std::int64_t wall_nanos() override { return nanos; }
  std::int64_t process_id() override { return 42; }
};

// Works out the expected fallback id independently of the client: SHA-256 of the text, of which
// the first 8 bytes become 16 lowercase hex digits.
std::string digest_id(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), md, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    // The high half of the byte goes first: 0x5c gives 5 and then 12, written `5c`.
    id.push_back(kHex[md[i] >> 4]);
    id.push_back(kHex[md[i] & 15]);
  }
  return id;
}

TEST(NqClientId, EachRoadOfTheRandomSource) {
  ScriptedEntropy interrupted;
  // An interrupted call is repeated and a short one is continued: 3 bytes and then 5 make the 8
  // that the id needs, all 0xab. The device must stay untouched.
  interrupted.calls = {-EINTR, 3, -EINTR, 5};
  EXPECT_EQ(draw_client_id(interrupted), "abababababababab");
  EXPECT_EQ(interrupted.device_reads, 0);

  ScriptedEntropy no_call;
  // ENOSYS is not retried; the draw moves on to the device, whose 0x5c bytes make up the id.
  no_call.calls = {-ENOSYS};
  no_call.device = true;
  EXPECT_EQ(draw_client_id(no_call), "5c5c5c5c5c5c5c5c");

  // Neither: the digest of "<nanos>:<pid>:<counter>", nanos before 1970 read as 0, the counter rising.
  ScriptedEntropy neither;
  // With the clock and process id fixed, only the counter can make the two ids differ.
  neither.nanos = -7;
  const std::string first = draw_client_id(neither);
  const std::string second = draw_client_id(neither);
  int counter = -1;
  // The counter outlives a single draw and its current value is not visible here, so it is found
  // by trying 0 to 9999 until the digest matches. A result of -1 means that nothing matched.
  for (int n = 0; n < 10000 && counter < 0; ++n)
    if (digest_id("0:42:" + std::to_string(n)) == first) counter = n;
  ASSERT_GE(counter, 0) << first;
  EXPECT_EQ(second, digest_id("0:42:" + std::to_string(counter + 1)));
  // The device is tried once for each draw before the digest is used.
  EXPECT_EQ(neither.device_reads, 2);

  // The system's own source gives no predictable id, so only its length, its alphabet and the
  // difference between two draws are checked.
  const std::string real = draw_client_id(system_entropy());
  EXPECT_EQ(real.size(), 16u);
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(real, draw_client_id(system_entropy()));
}

// The scripted 8 bytes fix the client id at `abababababababab`, which the expected keys below rely
// on. A null key leaves slot 0 empty.
NqClient client_with_key(const char* key = kNqKey) {
  KeyTable keys;
  if (key != nullptr) keys.set(0, {core::share_text(key), KeySource::Environment});
  ProviderSetup setup = offline_provider_setup(std::move(keys));
  setup.base_urls.base[provider_slot("nq")] = "https://gateway.test/v1";
  // Lives only until this function returns, so the id has to be drawn inside nq_client_new.
  ScriptedEntropy entropy;
  entropy.calls = {8};
  return nq_client_new(setup, entropy);
}

// The prefix keeps ASCII letters and digits, up to 16 of them, and becomes `0` when none are left,
// so that part of the idempotency key is never empty.
TEST(NqIdempotencyKey, PrefixAttemptAndRenewals) {
  struct Case {
    std::string key;
    std::string prefix;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "0123456789abcdef"},
      {"a-b/c_d.e f", "abcdef"},
      {"", "0"},
      {"-/._ ", "0"},
      {"\xc3\xa9x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(nq_key_prefix(c.key), c.prefix) << c.key;

  const NqClient client = client_with_key();
  EXPECT_EQ(client.client_id, "abababababababab");
  runtime::CallInput call = testing::call_input("image.generate");
  call.key = std::string(64, 'f');
  // The layout is `zu-<client id>-<key prefix>-<attempt>`, with `.<renewals>` added once there are
  // any. The 64 characters of call.key shrink to 16 here.
  const std::string base = "zu-abababababababab-ffffffffffffffff-";
  EXPECT_EQ(nq_idempotency_key(client, call), base + "1");

  auto answer = [](std::uint16_t status, std::string body) { return HttpResponse{status, {}, std::move(body)}; };
  // Both marks have to be present as JSON booleans, on a 429, before the count rises. The three
  // answers below each miss one condition: the second mark, the status, and the type of the first
  // mark.
  const std::string not_admitted = R"({"error":{"request_not_admitted":true,"retry_with_new_idempotency_key":true}})";
  // Answers that must leave the count alone.
  nq_note_not_admitted(client, call, answer(429, R"({"error":{"request_not_admitted":true}})"));
  nq_note_not_admitted(client, call, answer(409, not_admitted));
  nq_note_not_admitted(client, call, answer(429, R"({"error":{"request_not_admitted":"true","retry_with_new_idempotency_key":true}})"));
  EXPECT_EQ(nq_idempotency_key(client, call), base + "1");
  nq_note_not_admitted(client, call, answer(429, not_admitted));
  EXPECT_EQ(nq_idempotency_key(client, call), base + "1.1");
  nq_note_not_admitted(client, call, answer(429, not_admitted));
  EXPECT_EQ(nq_idempotency_key(client, call), base + "1.2");
  // Renewals are counted for each attempt separately, so attempt 2 starts without a suffix.
  call.attempt = 2;
  EXPECT_EQ(nq_idempotency_key(client, call), base + "2");

  // A clone shares the id and the table; another client has its own of both.
  const NqClient clone = client;
  // Going back to attempt 1 finds its count still at 2.
  call.attempt = 1;
  EXPECT_EQ(nq_idempotency_key(clone, call), base + "1.2");
  const NqClient other = nq_client_new(offline_provider_setup({}));
  EXPECT_NE(other.client_id, client.client_id);
  EXPECT_EQ(nq_idempotency_key(other, call), "zu-" + other.client_id + "-ffffffffffffffff-1");
  // The full key tells calls apart even where the prefixes agree.
  runtime::CallInput sibling = call;
  sibling.key = std::string(64, 'f') + "0";
  EXPECT_EQ(nq_idempotency_key(client, sibling), base + "1");
}

// Shows which sender, attempt and renewal count end up in the key. A recorded first send replaces
// all three, so that the resent request carries the same key as the interrupted one; otherwise the
// call's own values are used.
TEST(NqIdempotencyKey, TheRunsInvocationAndAnInterruptedAttemptSentAgain) {
  struct Case {
    const char* what;
    // An empty sender falls back to the client's own id.
    std::string sender;
    // Holds the earlier sender, its attempt and its renewals. With the third value left out the
    // key gets no suffix, as in `-3` compared with `-3.2`.
    std::optional<runtime::CallInput::FirstSend> first;
    std::uint32_t attempt;
    std::uint32_t not_admitted;  // answers under this invocation's attempt before the key is made
    std::string key;
  } cases[] = {
      {"no run: the client's own id", "", std::nullopt, 1, 0, "zu-abababababababab-ffffffffffffffff-1"},
      {"a run's invocation", "0123456789abcdef", std::nullopt, 2, 0, "zu-0123456789abcdef-ffffffffffffffff-2"},
      {"an earlier invocation's attempt 3, sent again as attempt 1", "0123456789abcdef",
       runtime::CallInput::FirstSend{"fedcba9876543210", 3}, 1, 0, "zu-fedcba9876543210-ffffffffffffffff-3"},
      {"an earlier invocation's renewed key is sent again with its renewal", "0123456789abcdef",
       runtime::CallInput::FirstSend{"fedcba9876543210", 3, 2}, 1, 0, "zu-fedcba9876543210-ffffffffffffffff-3.2"},
      {"the renewals of this invocation's attempt are not the earlier key's", "0123456789abcdef",
       runtime::CallInput::FirstSend{"fedcba9876543210", 3, 1}, 1, 2, "zu-fedcba9876543210-ffffffffffffffff-3.1"},
      {"without a send again the invocation's own renewals count", "0123456789abcdef", std::nullopt, 1, 2,
       "zu-0123456789abcdef-ffffffffffffffff-1.2"},
  };
  for (const Case& c : cases) {
    // A new client for each row, so that renewals raised for one row do not count in the next.
    const NqClient client = client_with_key();
    runtime::CallInput call = testing::call_input("image.generate");
    call.key = std::string(64, 'f');
    call.sender = c.sender;
    call.first_send = c.first;
    call.attempt = c.attempt;
    // Raises the count directly instead of through a 429 answer. The client is const, but the
    // table is reached through a pointer, so it can still change.
    for (std::uint32_t i = 0; i < c.not_admitted; ++i) client.renewals->raise(call.key, call.attempt);
    // nq_renewals reports the count of this invocation's attempt even when the key uses another:
    // in the fifth row it gives 2 while the key ends in `-3.1`.
    EXPECT_EQ(nq_renewals(client, call), c.not_admitted) << c.what;
    EXPECT_EQ(nq_idempotency_key(client, call), c.key) << c.what;
  }
}

TEST(NqAuthorize, CredentialReplacedAndTheKeyHeaderAdded) {
  const NqClient client = client_with_key();
  HttpRequest request;
  request.url = "https://gateway.test/v1/x";
  // The request arrives with a different header, an empty prefix and another secret, so the checks
  // below show that all three are replaced.
  request.credential = RequestCredential{"x-api-key", "", core::share_text("old")};
  runtime::CallInput call = testing::call_input("image.generate");
  call.key = "k";
  HttpRequest prepared = nq_authorize(client, std::move(request), call);
  ASSERT_TRUE(prepared.credential);
  EXPECT_EQ(prepared.credential->header, "authorization");
  EXPECT_EQ(prepared.credential->prefix, "Bearer ");
  EXPECT_EQ(*prepared.credential->secret, kNqKey);
  // One header means that the bearer credential stays in its own field and is not copied into the
  // plain header list.
  ASSERT_EQ(prepared.headers.size(), 1u);
  EXPECT_EQ(prepared.headers[0].first, "idempotency-key");
  // The call key `k` is shorter than 16 characters and is used without padding.
  EXPECT_EQ(prepared.headers[0].second, "zu-abababababababab-k-1");
}

// What an error should look like. The message is compared for each kind, `retryable` and `cost`
// only for Failed, and `retry_after` only for NotSent; values given for other kinds are ignored.
struct Expected {
  enum Kind { Refused, NotSent, Failed, Uncertain } kind;
  std::string message;
  bool retryable = false;
  // An empty optional expects an error that carries no cost at all, which is a different result
  // from a stated cost of 0.
  std::optional<std::int64_t> cost;
  std::optional<std::chrono::nanoseconds> retry_after;
};

// A failed ASSERT leaves only this helper, so the caller's loop goes on to its next row. The trace
// adds the row's description to each failure reported here.
void expect_error(const ProviderError& error, const Expected& want, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(error.message(), want.message);
  switch (want.kind) {
    case Expected::Refused: EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(error.value)); break;
    case Expected::NotSent: {
      auto* n = std::get_if<ProviderError::NotSent>(&error.value);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->retry_after, want.retry_after);
      break;
    }
    case Expected::Failed: {
      auto* f = std::get_if<ProviderError::Failed>(&error.value);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->retryable, want.retryable);
      // Reduces the cost to its micros, so that a missing cost and a cost of 0 stay apart in the
      // comparison.
      EXPECT_EQ(f->cost ? std::optional<std::int64_t>(f->cost->micros) : std::nullopt, want.cost);
      break;
    }
    case Expected::Uncertain: EXPECT_TRUE(std::holds_alternative<ProviderError::Uncertain>(error.value)); break;
  }
}

TEST(NqClassify, EveryFailedAnswer) {
  const NqClient client = client_with_key();
  using std::chrono::seconds;
  const std::string L = "NQ image generation";
  // Builds the gateway's error body. `extra` is placed straight after the quoted code, so it has
  // to begin with a comma: err("gone") gives `{"error":{"code":"gone"}}`.
  auto err = [](std::string code, std::string extra = "") {
    return R"({"error":{"code":")" + code + "\"" + extra + "}}";
  };
  const std::string admitted_not = R"(,"request_not_admitted":true,"retry_with_new_idempotency_key":true)";
  // Status and code decide together. A 429 is NotSent unless the key's budget is used up; a 409
  // costs 0 for two named codes and has no cost otherwise; `upstream_rejected` may be retried on
  // 503 but not on 502.
  struct Case {
    std::uint16_t status;
    // For a 401 the body settles the cost: `{}` leaves it open, while an `error` object, even an
    // empty one, gives 0.
    std::string body;
    // `retry-after` is read as seconds and `retry-after-ms` as milliseconds, so `30` and `1500`
    // become waits of 30 s and 1.5 s.
    HttpHeaders headers;
    Expected want;
  } cases[] = {
      {302, "", {}, {Expected::Failed, L + " was redirected (HTTP 302); check NQ_BASE_URL", false, std::nullopt}},
      {409, err("idempotency_conflict"), {}, {Expected::Failed, L + " returned HTTP 409: code=idempotency_conflict", false, 0}},
      {409, err("price_revision_changed"), {}, {Expected::Failed, L + " returned HTTP 409: code=price_revision_changed", false, 0}},
      {409, err("already_submitted"), {}, {Expected::Failed, L + " returned HTTP 409: code=already_submitted", false, std::nullopt}},
      {409, "", {}, {Expected::Failed, L + " returned HTTP 409", false, std::nullopt}},
      {410, err("gone"), {}, {Expected::Failed, L + " returned HTTP 410: code=gone", false, std::nullopt}},
      {429, err("key_budget_exceeded"), {},
       {Expected::Failed, L + " returned HTTP 429: code=key_budget_exceeded; check the key and organization at https://console.nq.velto.dev", false, 0}},
      {429, err("rate_limited", admitted_not), {{"retry-after", "30"}},
       {Expected::NotSent, L + " returned HTTP 429: code=rate_limited; nothing was admitted; it is sent again under a new Idempotency-Key", false, std::nullopt, seconds(30)}},
      // Only one of the two marks: no hint.
      {429, err("rate_limited", R"(,"request_not_admitted":true)"), {},
       {Expected::NotSent, L + " returned HTTP 429: code=rate_limited", false, std::nullopt, std::nullopt}},
      {408, "", {{"retry-after-ms", "1500"}}, {Expected::NotSent, L + " returned HTTP 408", false, std::nullopt, std::chrono::milliseconds(1500)}},
      {401, "{}", {}, {Expected::Failed, L + " returned HTTP 401; check NQ_API_KEY", false, std::nullopt}},
      {401, R"({"error":{}})", {}, {Expected::Failed, L + " returned HTTP 401; check NQ_API_KEY", false, 0}},
      {402, err("insufficient_credit"), {},
       {Expected::Failed, L + " returned HTTP 402: code=insufficient_credit; add credits on the NQ console at https://console.nq.velto.dev", false, 0}},
      {402, err("cost_limit_exceeded"), {},
       {Expected::Failed, L + " returned HTTP 402: code=cost_limit_exceeded; NQ reserves more for this call than its ceiling allows", false, 0}},
      {403, "", {}, {Expected::Failed, L + " returned HTTP 403; check the key and organization at https://console.nq.velto.dev", false, std::nullopt}},
      // A code off the gateway's pattern selects nothing (the detail still names it).
      {404, err("Bad-Code"), {}, {Expected::Failed, L + " returned HTTP 404: code=Bad-Code", false, 0}},
      {409, err("Idempotency_conflict"), {}, {Expected::Failed, L + " returned HTTP 409: code=Idempotency_conflict", false, std::nullopt}},
      {502, err("upstream_rejected"), {}, {Expected::Failed, L + " returned HTTP 502: code=upstream_rejected", false, std::nullopt}},
      {503, err("upstream_rejected"), {}, {Expected::Failed, L + " returned HTTP 503: code=upstream_rejected", true, std::nullopt}},
      {500, "oops", {}, {Expected::Failed, L + " returned HTTP 500", true, std::nullopt}},
      {101, "", {}, {Expected::Failed, L + " returned HTTP 101", true, std::nullopt}},
      // The request id: the header first, else the body's when it passes its pattern.
      {500, R"({"error":{"request_id":"req_9"}})", {}, {Expected::Failed, L + " returned HTTP 500 (request req_9)", true, std::nullopt}},
      {500, R"({"error":{"request_id":"req_9"}})", {{"x-request-id", "hdr-1"}},
       {Expected::Failed, L + " returned HTTP 500 (request hdr-1)", true, std::nullopt}},
      {500, R"({"error":{"request_id":"-bad id"}})", {}, {Expected::Failed, L + " returned HTTP 500", true, std::nullopt}},
      // The key never shows.
      {400, R"({"error":{}})", {{"x-request-id", kNqKey}}, {Expected::Failed, L + " returned HTTP 400 (request [redacted])", false, 0}},
  };
  for (const Case& c : cases) {
    // HttpResponse takes the headers before the body, while Case lists the body first.
    auto error = nq_classify_failure(client, L, SendOutcome(HttpResponse{c.status, c.headers, c.body}));
    ASSERT_TRUE(error) << c.status;
    expect_error(*error, c.want, std::to_string(c.status) + " " + c.body);
  }
  // A success status gives no error, so an empty result here means that there is nothing to
  // report. nq_classify below hands the same kind of answer through with its body intact.
  EXPECT_FALSE(nq_classify_failure(client, L, SendOutcome(HttpResponse{204, {}, ""})));
  auto ok = nq_classify(client, L, SendOutcome(HttpResponse{200, {}, "body"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "body");

  // No HTTP answer exists in these cases, so the transport's error kind leads to the result:
  // Invalid is refused for good, a timeout may have reached the gateway and is a retryable failure
  // without a cost, and a refused connection counts as not sent.
  struct TransportCase {
    TransportError error;
    Expected want;
  } transport_cases[] = {
      {{TransportErrorKind::Invalid, "bad url", false}, {Expected::Refused, L + " was not sent: bad url"}},
      {{TransportErrorKind::Timeout, "timed out", true}, {Expected::Failed, L + " failed: timed out", true, std::nullopt}},
      {{TransportErrorKind::Connect, "refused", false}, {Expected::NotSent, L + " was not sent: refused", false, std::nullopt, std::nullopt}},
  };
  for (const TransportCase& c : transport_cases) {
    // std::unexpected gets a copy of the error, so its message can still label the row below.
    auto error = nq_classify_failure(client, L, SendOutcome(std::unexpected(c.error)));
    ASSERT_TRUE(error);
    expect_error(*error, c.want, c.error.message);
  }
}

}  // namespace
}  // namespace zu::providers

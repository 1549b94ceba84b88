// The gateway adapters through the registry, on the real transport against the fake server, with a
// jumping clock that moves itself by each sleep and records it: the image call and its charge
// (headers, then the billing document at 1, 3, 7, 15 and 23 s), failed answers with their charges and
// renewed keys, the chat adapters, and the video, mesh and rig jobs with their results downloaded
// over https.

#include <gtest/gtest.h>

#include <regex>

#include "../../core/facts/test_bytes.hpp"
#include "call_folder.hpp"
#include "core/text/base64.hpp"
#include "failing_transport.hpp"
#include "calls/manual_clock.hpp"
#include "provider_harness.hpp"
#include "providers/nq/nq_chat.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/register_nq.hpp"
#include "providers/registry/provider_setup.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;
using std::chrono::seconds;
using testing::FakeHttp;
using testing::ProviderHarness;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Unwraps the parse result without a check, so it is meant for JSON text the tests write
// themselves. The text "null" is valid JSON too, which is how call() below gets an empty contract.
JsonValue json(std::string_view text) { return core::parse_json(text).value(); }

// A 16 by 16 picture with three channels, so 16 * 16 * 3 = 768 sample bytes, all 90. The real
// dimensions matter, because the image check compares them with the size the request asked for.
// kRgba is the same size with a fourth channel, for the transparent background.
const std::string kPng = test::png_of(16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 90));
const std::string kRgba = test::png_of(16, 16, 4, std::vector<std::uint8_t>(16 * 16 * 4, 40));

// The bytes go between the JSON quotes without escaping. That holds because the base64 alphabet
// has neither a quote nor a backslash.
std::string image_answer(std::string_view bytes) {
  return R"({"data":[{"b64_json":")" + core::encode_base64(bytes) + R"("}]})";
}

// A settled charge carried by the answer itself, so the adapter has no reason to read the billing
// document. A mill is a thousandth of a dollar, so 12.5 mills come out as 12500 micro-dollars in
// the cost checks below. Some tests take the two entries by index to add a header of their own.
const Headers kSettled = {{"x-nq-billing-status", "settled"}, {"x-nq-charged-mills", "12.5"}};

// Builds the description of one answer in the form the fake server's routes take. Headers become a
// list of name and value pairs, not an object, so their order and repeated names survive. The
// object can be changed afterwards, as the video test does to swap the body.
JsonObject spec(int status, std::string body, const Headers& headers = {}) {
  JsonObject out;
  out.insert({"status", status});
  out.insert({"body", std::move(body)});
  core::JsonList list;
  for (const auto& [n, v] : headers) list.push_back(core::JsonList{n, v});
  out.insert({"headers", std::move(list)});
  return out;
}

// A one-track MP4 of the given size at 24 frames a second.
std::string movie(std::uint16_t width, std::uint16_t height, std::uint32_t millis) {
  using namespace core::test;
  // The fixed part of a video sample entry is 78 bytes, with width and height at offsets 24 and
  // 26. The 24 zeros put the two numbers there and resize fills the rest with zeros. Moving either
  // would make a reader find another picture size.
  Bytes entry = box("avc1", [&] {
    Bytes body = cat({zeros(24), u16(width), u16(height)});
    body.resize(78, 0);
    return body;
  }());
  // Whole frames only, as the division drops a remainder: 5000 ms give 5000 * 24 / 1000 = 120
  // frames. At 1000 ticks a frame that is 120000 ticks, the same as the millis * 24 written as the
  // track's duration below, so both ways to measure the clip agree.
  const std::uint32_t frames = millis * 24 / 1000;  // timescale 24000: 1000 a frame
  Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({u32(1), entry})),
                                full_box("stts", 0, 0, cat({u32(1), u32(frames), u32(1000)})),
                                full_box("stsz", 0, 0, cat({u32(0), u32(frames)}))}));
  // The timescale and the duration sit side by side in this box: 120000 ticks over 24000 ticks a
  // second make the 5 seconds the video test expects. The "vide" handler is what marks the track
  // as a picture track.
  Bytes mdia = box("mdia", cat({full_box("mdhd", 0, 0, cat({u32(0), u32(0), u32(24000), u32(millis * 24), u32(0)})),
                                full_box("hdlr", 0, 0, cat({u32(0), text("vide"), zeros(12), Bytes{0}})), box("minf", stbl)}));
  Bytes trak = box("trak", cat({full_box("tkhd", 0, 3, cat({u32(0), u32(0), u32(1), zeros(68)})), mdia}));
  Bytes moov = box("moov", cat({full_box("mvhd", 0, 0, cat({u32(0), u32(0), u32(600), u32(0), zeros(80)})), trak}));
  // The length 12 is given because the text holds four zero bytes. Without it the view would end
  // at the first of them and the box would carry just the four letters of the brand.
  Bytes file = cat({box("ftyp", text(std::string_view("isom\0\0\0\0isom", 12))), moov});
  return std::string(file.begin(), file.end());
}

// Shared ground for the gateway tests. The fake behind harness_ plays the gateway and cdn_ plays
// the separate https host that results are downloaded from, which lets a test check what each of
// the two hosts is sent. The members are built in the order they are declared, and harness_ reads
// clock_ and cdn_, so it has to stay below them.
class Gateway : public ::testing::Test {
 protected:
  std::shared_ptr<testing::ManualClock> clock_ = testing::ManualClock::jumping();
  std::unique_ptr<FakeHttp> cdn_ = [] {
    auto started = FakeHttp::start({.tls = true});
    if (!started) ADD_FAILURE() << started.error();
    return started ? std::move(*started) : nullptr;
  }();
  // The harness gets an NQ key and no other, the clock the tests inspect afterwards, and the
  // certificate file of cdn_, without which the https downloads could not verify that server.
  ProviderHarness harness_{testing::HarnessOptions{.with_keys = false, .nq_key = true, .clock = clock_, .ca_file = cdn_->ca_file()}};
  test::CallFolder folder_;

  // Builds an input for provider "nq" and sends nothing, so the same result can go to a call, a
  // submission, a collection or an answer check. The contract is parsed here and must be valid
  // JSON. The default "null" stands for a route without a contract.
  runtime::CallInput call(std::string_view capability, std::string_view request, std::string_view contract = "null",
                          std::string_view model = "gpt-x") {
    return folder_.call(capability, request, model, "nq", json(contract));
  }
  // For calls that should fail. If the call succeeds the expectation is recorded and a default
  // error is returned, so the test goes on and its later comparisons have something to read.
  ProviderError error(const runtime::CallInput& input) {
    auto result = harness_.call(input);
    EXPECT_FALSE(result);
    return result ? ProviderError{} : result.error();
  }
  // Takes requests off the fake's record, oldest first. It can return fewer than count when one
  // does not arrive, which is why callers that index into the result assert its size first. Other
  // callers drop the result, just to clear requests a later check should not meet.
  std::vector<JsonValue> requests(std::size_t count) {
    std::vector<JsonValue> out;
    for (std::size_t i = 0; i < count; ++i)
      if (auto r = harness_.received()) out.push_back(std::move(*r));
    return out;
  }
  // Gives one route several answers to hand out in turn, so a test can let a job or a billing
  // document change between two reads.
  void sequence(std::string_view route, std::vector<JsonObject> answers) {
    core::JsonList list;
    for (JsonObject& a : answers) list.push_back(std::move(a));
    JsonObject route_spec;
    route_spec.insert({"sequence", std::move(list)});
    harness_.fake().route(route, std::move(route_spec));
  }
  // A regular expression, not a literal key, because the first 16 hex digits are not fixed by the
  // test. The tests use regex_match, which must match the whole text, so a key with an unexpected
  // suffix fails. Tests that expect a suffix append it to this pattern.
  std::string idempotency_key(std::uint32_t attempt = 1) const {
    return "zu-[0-9a-f]{16}-aaaaaaaaaaaaaaaa-" + std::to_string(attempt);
  }
};

// Reduces a cost to a plain integer for comparison while keeping "no cost known" apart from zero:
// an empty cost stays empty, and a charge of nothing is 0.
std::optional<std::int64_t> micros(const std::optional<core::Usd>& usd) {
  return usd ? std::optional<std::int64_t>(usd->micros) : std::nullopt;
}
// Keeps three outcomes apart: -1 when the error is not a Failed at all, empty when it is one
// without a known cost, and the amount otherwise. A wrong kind of error therefore cannot pass for
// a missing charge.
std::optional<std::int64_t> failed_cost(const ProviderError& error) {
  auto* f = std::get_if<ProviderError::Failed>(&error.value);
  return f != nullptr ? micros(f->cost) : std::optional<std::int64_t>(-1);
}

TEST_F(Gateway, ImageGenerationChargedFromItsHeaders) {
  harness_.answer("/v1/images/generations", 200, image_answer(kRgba), kSettled);
  // The spaces around the model and the prompt are deliberate input. The body checked below has
  // the model trimmed to "gpt-x" and the prompt still " a fox ", since spaces in a prompt belong
  // to the caller. The quality comes from the contract, the size and background from the request.
  const auto input = call("image.generate", R"({"prompt":" a fox ","size":"16x16","background":"transparent"})",
                          R"({"adapter":"nq-image","adapter_behavior":"1","quality":"max"})", " gpt-x ");
  auto result = harness_.call(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(micros(result->cost), 12500);
  EXPECT_EQ(result->output("image")->media_type, "image/png");
  EXPECT_EQ(*result->output("image")->in_memory(), kRgba);
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("method")->as_text(), "POST");
  EXPECT_EQ(request->find("path")->as_text(), "/v1/images/generations");
  // Compared as text, so the order of the members and the fixed "n":1 are pinned as well. The
  // contract's adapter and adapter_behavior members steer the route and do not appear in what is
  // sent.
  EXPECT_EQ(FakeHttp::body(*request),
            R"({"model":"gpt-x","prompt":" a fox ","n":1,"size":"16x16","quality":"max","background":"transparent"})");
  EXPECT_EQ(FakeHttp::header(*request, "authorization"), std::string("Bearer ") + ProviderHarness::kNqKey);
  EXPECT_TRUE(std::regex_match(FakeHttp::header(*request, "idempotency-key").value_or(""), std::regex(idempotency_key())));
  auto sent = harness_.sent();
  ASSERT_EQ(sent.size(), 1u);  // no billing read
  EXPECT_EQ(sent[0].timeout, seconds(630));
  EXPECT_EQ(sent[0].max_response_bytes, 64u * 1024 * 1024);
  // With the charge settled in the headers there is nothing to wait for, so the clock was not
  // asked to sleep.
  EXPECT_TRUE(clock_->asked_delays().empty());

  const runtime::RegistryEntry& entry = harness_.entry("image.generate", "nq");
  // The checks from here on judge answers already in hand. The calls built inside them are not
  // sent. Each changes one thing, the size asked for or the answer's outputs, so one 16x16 picture
  // passes its own request and fails one for 32x32.
  EXPECT_TRUE(runtime::entry_check_answer(entry, input, *result));
  EXPECT_EQ(runtime::entry_check_answer(entry, call("image.generate", R"({"prompt":"p","size":"32x32"})"), *result).error(),
            "the image is 16x16, not 32x32");
  EXPECT_EQ(runtime::entry_check_answer(entry, call("image.generate", R"({"prompt":"p","size":"big"})"), *result).error(),
            "NQ image size must be auto or WIDTHxHEIGHT");
  EXPECT_EQ(runtime::entry_check_answer(entry, input, testing::answer_of({})).error(), "the answer holds no image");

  // "auto" sends no size; unknown bytes are kept as octet-stream for the check to judge.
  harness_.answer("/v1/images/generations", 200, image_answer("plain"), kSettled);
  // "plain" is valid base64 content but no picture. The call still succeeds, because the image was
  // paid for and its bytes are handed on; only the media type shows that they were not recognised.
  auto plain = harness_.call(call("image.generate", R"({"prompt":"p","size":"auto"})"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->output("image")->media_type, "application/octet-stream");
  auto second = harness_.received();
  ASSERT_TRUE(second);
  EXPECT_EQ(FakeHttp::body(*second), R"({"model":"gpt-x","prompt":"p","n":1})");
}

TEST_F(Gateway, BillingDocumentPolledAt1_3_7_15And23Seconds) {
  const Headers billing_url = {{"x-nq-billing-url", "/v1/requests/req_7/billing"}};
  harness_.answer("/v1/images/generations", 200, image_answer(kPng), billing_url);
  harness_.answer("/v1/requests/req_7/billing", 200, R"({"request_id":"req_7","billing":{"status":"pending"}})");
  auto result = harness_.call(call("image.generate", R"({"prompt":"p"})"));
  ASSERT_TRUE(result) << result.error().message();
  // The document is still pending at the last read. The picture is returned all the same, with its
  // cost left empty, so an unsettled charge does not turn a finished call into a failure.
  EXPECT_EQ(result->cost, std::nullopt);
  // These are the waits between reads, while the test's name gives the moments. Added up they are
  // 1, 1+2=3, 3+4=7, 7+8=15 and 15+8=23 seconds, so the wait doubles until 8 and then stays there.
  EXPECT_EQ(clock_->asked_delays(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(8)}));
  auto seen = requests(6);
  ASSERT_EQ(seen.size(), 6u);
  // Starts at 1 because the first of the six requests is the image call itself. The billing reads
  // are plain GETs with the same bearer key but no Idempotency-Key, as repeating them creates
  // nothing.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].find("method")->as_text(), "GET");
    EXPECT_EQ(seen[i].find("path")->as_text(), "/v1/requests/req_7/billing");
    EXPECT_EQ(FakeHttp::header(seen[i], "authorization"), std::string("Bearer ") + ProviderHarness::kNqKey);
    EXPECT_EQ(FakeHttp::header(seen[i], "idempotency-key"), std::nullopt);
  }
  auto sent = harness_.sent();
  ASSERT_EQ(sent.size(), 6u);
  // The whole settling time is 30 s and each read may use what is left of it. The read at 1 s gets
  // 30 - 1 = 29 and the one at 23 s gets 30 - 23 = 7. The values are exact because the clock moves
  // by the sleeps alone.
  EXPECT_EQ(sent[1].timeout, seconds(29));  // the time left, at most 30 s
  EXPECT_EQ(sent[5].timeout, seconds(7));
  EXPECT_EQ(sent[1].max_response_bytes, 1024u * 1024);

  // A retryable answer, then the settled document.
  sequence("/v1/requests/req_7/billing",
           {spec(503, ""), spec(200, "not json"), spec(200, R"({"billing":{"status":"settled","charged_mills":"2.5"}})")});
  // Both the 503 and the 200 that is not JSON lead to another read, and the third answer settles
  // at 2.5 mills, which is 2500 micro-dollars. That document carries no request_id and is
  // accepted, so it takes a differing id, not an absent one, to reject a document.
  auto settled = harness_.call(call("image.generate", R"({"prompt":"p"})"));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(micros(settled->cost), 2500);

  // Any other status, or a document about another request, ends the read unsettled at once.
  for (auto [status, body] : {std::pair{404, std::string("{}")},
                              std::pair{200, std::string(R"({"request_id":"other","billing":{"status":"settled","charged_mills":"1"}})")}}) {
    harness_.answer("/v1/requests/req_7/billing", status, body);
    // sent() keeps growing through the test, so the count is taken before the call and compared as
    // a difference. Two more means the image call and a single billing read, with no further
    // polling after the 404 or the foreign document.
    const std::size_t before = harness_.sent().size();
    auto unsettled = harness_.call(call("image.generate", R"({"prompt":"p"})"));
    ASSERT_TRUE(unsettled) << unsettled.error().message();
    EXPECT_EQ(unsettled->cost, std::nullopt);
    EXPECT_EQ(harness_.sent().size(), before + 2);
  }
}

TEST_F(Gateway, FailedAnswersCarryTheirChargesAndRenewKeys) {
  // Known to be nothing: no billing read.
  harness_.answer("/v1/images/generations", 409, R"({"error":{"code":"idempotency_conflict"}})",
                  {{"x-nq-billing-url", "/v1/requests/r1/billing"}});
  ProviderError conflict = error(call("image.generate", R"({"prompt":"p"})"));
  EXPECT_EQ(conflict.message(), "NQ image generation returned HTTP 409: code=idempotency_conflict");
  // The conflict answer names a billing address, yet the cost is already known to be 0 and that
  // address is not read. The single entry in sent() below confirms it. Zero here is a stated
  // amount, different from an empty cost.
  EXPECT_EQ(failed_cost(conflict), 0);
  EXPECT_EQ(harness_.sent().size(), 1u);

  // Unsettled: the billing headers settle it.
  harness_.answer("/v1/images/generations", 502, R"({"error":{"code":"upstream_rejected"}})", kSettled);
  ProviderError rejected = error(call("image.generate", R"({"prompt":"p"})"));
  EXPECT_EQ(failed_cost(rejected), 12500);
  // The status is 502, but the error code decides: a rejection from upstream would meet the same
  // prompt again, so it is not offered for a retry although the charge of 12500 stands.
  EXPECT_FALSE(std::get<ProviderError::Failed>(rejected.value).retryable);

  // An answer that cannot be read after a 2xx status: retryable, charged, with the request id.
  harness_.answer("/v1/images/generations", 200, R"({"data":[{"b64_json":"AA=="},{"b64_json":"AA=="}]})",
                  {kSettled[0], kSettled[1], {"x-request-id", "req_2"}});
  // Each of the two images is valid base64 on its own, so it is their number that makes the answer
  // unusable. The call asked for n=1 and a second picture is not silently dropped.
  ProviderError two = error(call("image.generate", R"({"prompt":"p"})"));
  EXPECT_EQ(two.message(), "NQ image generation returned no single image (request req_2)");
  EXPECT_EQ(failed_cost(two), 12500);
  EXPECT_TRUE(std::get<ProviderError::Failed>(two.value).retryable);
  harness_.answer("/v1/images/generations", 200, R"({"data":[{"b64_json":"A A="}]})");
  // The space inside "A A=" is enough to refuse the text: the decoding is strict and does not skip
  // white space.
  EXPECT_EQ(error(call("image.generate", R"({"prompt":"p"})")).message(), "NQ image b64_json is not valid base64");

  // Nothing admitted: not sent with the delay; the same attempt goes again under ".1".
  requests(4);
  harness_.answer("/v1/images/generations", 429,
                  R"({"error":{"code":"rate_limited","request_not_admitted":true,"retry_with_new_idempotency_key":true}})",
                  {{"retry-after", "3"}});
  // The same input serves both calls on purpose. The renewed key belongs to a repeat of the same
  // attempt, so the attempt number at its end stays 1 and ".1" is added after it. A changed
  // attempt number would fail the match below.
  const auto input = call("image.generate", R"({"prompt":"p"})");
  ProviderError limited = error(input);
  auto* not_sent = std::get_if<ProviderError::NotSent>(&limited.value);
  ASSERT_NE(not_sent, nullptr) << limited.message();
  // The three seconds come from the Retry-After header. They are passed up to the caller in the
  // error; the adapter does not send the call again by itself, since the test sees one request for
  // each of the two calls.
  EXPECT_EQ(not_sent->retry_after, seconds(3));
  EXPECT_EQ(limited.message(),
            "NQ image generation returned HTTP 429: code=rate_limited; nothing was admitted; it is sent again under a new Idempotency-Key");
  harness_.answer("/v1/images/generations", 200, image_answer(kPng), kSettled);
  ASSERT_TRUE(harness_.call(input));
  auto seen = requests(2);
  ASSERT_EQ(seen.size(), 2u);
  // The first key has no suffix and the second must end in ".1". The doubled backslash puts an
  // escaped dot into the expression, so another character in that place would not match.
  EXPECT_TRUE(std::regex_match(FakeHttp::header(seen[0], "idempotency-key").value_or(""), std::regex(idempotency_key())));
  EXPECT_TRUE(std::regex_match(FakeHttp::header(seen[1], "idempotency-key").value_or(""), std::regex(idempotency_key() + "\\.1")));

}

TEST_F(Gateway, ImageEditSendsEveryPictureAsImageFiles) {
  folder_.add("img", "image/png", kPng);
  folder_.add("gif", "image/gif", "GIF89a");
  folder_.add("fakejpeg", "image/jpeg", kPng);
  // Fifteen references as JSON list items without their brackets, so a case below can append one
  // more. With the image itself they make exactly the 16 pictures an edit may have, and the extra
  // one makes 17.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += std::string(i ? "," : "") + R"({"file":"img"})";
  harness_.answer("/v1/images/edits", 200, image_answer(kPng), kSettled);
  auto result = harness_.call(call("image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[)" + fifteen +
                                                     R"(],"background":"opaque"})",
                                   R"({"quality":"high"})"));
  ASSERT_TRUE(result) << result.error().message();
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("path")->as_text(), "/v1/images/edits");
  auto parts = testing::parse_multipart(FakeHttp::body(*request), FakeHttp::header(*request, "content-type").value_or(""));
  // Five text fields come first, then sixteen files. The loops below rely on that split at index
  // 5.
  ASSERT_EQ(parts.size(), 5u + 16u);
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < 5; ++i) fields.push_back(parts[i].name + "=" + parts[i].data);
  EXPECT_EQ(fields, (std::vector<std::string>{"model=gpt-x", "prompt=p", "n=1", "quality=high", "background=opaque"}));
  for (std::size_t i = 5; i < parts.size(); ++i) {
    // The files share one field name, which is how a multipart form carries a list. The image to
    // edit travels in the same list as its references.
    EXPECT_EQ(parts[i].name, "image[]");
    EXPECT_EQ(parts[i].content_type, "image/png");
    EXPECT_EQ(parts[i].data, kPng);
  }
  // The numbering starts at 01 and counts the edited image too, which is why fifteen references
  // end at 16. The extension follows the media type.
  EXPECT_EQ(parts[5].file_name, "reference-01.png");
  EXPECT_EQ(parts.back().file_name, "reference-16.png");
  EXPECT_EQ(harness_.sent()[0].timeout, seconds(630));

  // Every check before sending refuses with its text and sends nothing.
  const std::string gen = "gpt-x@nq is not a image.generate route this adapter serves";
  // One refused request in each row, with the exact text expected. The rows cover the contract,
  // then the request's members, then its files. "fakejpeg" holds PNG bytes declared as JPEG, so it
  // fails on decoding and not on its type, while "nobody" was not added to the folder and has no
  // bytes.
  struct Case {
    const char* capability;
    std::string request;
    const char* contract;
    std::string message;
  } cases[] = {
      {"image.generate", R"({"prompt":"p"})", R"({"adapter_behavior":1})", gen},
      {"image.generate", R"({"prompt":"p"})", R"({"adapter":"nq-image","seed":1})", gen + ": the contract takes no member seed"},
      {"image.generate", R"({"prompt":"p"})", R"({"quality":" "})", gen + ": quality is text"},
      {"image.generate", R"({"prompt":"p","colour":1})", "null", "image.generate takes no member colour"},
      {"image.generate", R"({"prompt":" "})", "null", "an image call needs its prompt as text"},
      {"image.generate", R"({"prompt":"p","background":"none"})", "null", "background must be auto, opaque or transparent"},
      {"image.generate", R"({"prompt":"p","size":"1024X1024"})", "null", "NQ image size must be auto or WIDTHxHEIGHT"},
      {"image.generate", R"({"prompt":"p","references":[{"file":"img"}]})", "null", "NQ image generation takes no references"},
      {"image.generate", R"({"prompt":"p","mask":{"file":"img"}})", "null", "image.generate takes no member mask"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"mask":{"file":"img"}})", "null", "NQ image edits take no mask"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[)" + fifteen + R"(,{"file":"img"}]})", "null",
       "NQ image edits support at most 16 input images"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[{"file":"gif"}]})", "null",
       "references[0] is image/gif; NQ takes PNG, JPEG or WebP"},
      {"image.edit", R"({"prompt":"p","image":{"file":"fakejpeg"}})", "null", "image is not a decodable image/jpeg"},
      {"image.edit", R"({"prompt":"p","image":{"file":"nobody"}})", "null", "image has no bytes to send"},
      {"image.edit", R"({"prompt":"p"})", "null", "image.edit needs image"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img","x":1}})", "null", "image is a file"},
  };
  for (const Case& c : cases) {
    ProviderError e = error(call(c.capability, c.request, c.contract));
    EXPECT_EQ(e.message(), c.message) << c.request;
    // The kind matters as much as the text: a caller reads InvalidRequest as a request that has to
    // change, not one to send again later.
    EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(e.value)) << c.request;
  }
  // A second harness without the NQ key but with the same clock. The request is a valid one, so
  // the missing key is the only thing left to refuse.
  ProviderHarness keyless(testing::HarnessOptions{.with_keys = false, .clock = clock_});
  auto no_key = keyless.call(call("image.generate", R"({"prompt":"p"})"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "NQ_API_KEY is not set");
  // A request that should not exist cannot be waited for, so the check allows 200 ms for one to
  // turn up. It works because the edit's own request was already taken above; the count of 1 in
  // sent() covers the same from the sending side.
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));
  EXPECT_FALSE(keyless.received(std::chrono::milliseconds(100)));
  EXPECT_EQ(harness_.sent().size(), 1u);
}

TEST_F(Gateway, AgentTurnAndStructuredOutput) {
  harness_.answer("/v1/chat/completions", 200,
                  R"({"choices":[{"message":{"role":"assistant","content":"done","tool_calls":[{"id":"c1","type":"function","function":{"name":"look","arguments":"{\"x\":1}"}}]}}],)"
                  R"("usage":{"prompt_tokens":11,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens":-1}})",
                  kSettled);
  // A fragment of a request without its outer braces. The calls below put it last and add the
  // closing brace themselves.
  const std::string tools = R"("tools":[{"name":"look","description":"Looks.","parameters":{"type":"object","properties":{"x":{"type":"integer"}}}}])";
  auto turn = harness_.call(call("agent.turn", R"({"system":"sys","tool_choice":"auto","messages":[{"role":"user","content":"hi"}],)" + tools + "}",
                                 R"({"adapter":"nq-tool-loop","reasoning_effort":"xhigh"})"));
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(micros(turn->cost), 12500);
  // The gateway sends a tool call's arguments as JSON inside a string. The answer holds them
  // parsed, as an object, and in a flatter shape without the "type" and "function" levels.
  EXPECT_EQ(core::compact_json(turn->data), R"({"text":"done","tool_calls":[{"id":"c1","name":"look","arguments":{"x":1}}]})");
  ASSERT_TRUE(turn->usage);
  EXPECT_EQ(turn->usage->input_tokens, 11u);
  EXPECT_EQ(turn->usage->cached_input_tokens, 4u);
  // The answer said -1 output tokens. A count that cannot be true is left empty and the two good
  // counts beside it are kept, so bad usage data does not spoil the turn.
  EXPECT_EQ(turn->usage->output_tokens, std::nullopt);
  auto request = harness_.received();
  ASSERT_TRUE(request);
  JsonValue body = json(FakeHttp::body(*request));
  std::vector<std::string> members;
  for (const auto& [name, value] : body.as_object()) members.push_back(name);
  // The order is checked along with the names. There is no "system" member at this level although
  // the request has one, and reasoning_effort is there because the contract sets it.
  EXPECT_EQ(members, (std::vector<std::string>{"model", "messages", "tools", "tool_choice", "reasoning_effort"}));
  EXPECT_EQ(body.find("model")->as_text(), "gpt-x");
  EXPECT_EQ(body.find("reasoning_effort")->as_text(), "xhigh");
  EXPECT_TRUE(std::regex_match(FakeHttp::header(*request, "idempotency-key").value_or(""), std::regex(idempotency_key())));
  EXPECT_EQ(harness_.sent()[0].timeout, seconds(600));
  EXPECT_EQ(harness_.sent()[0].max_response_bytes, 16u * 1024 * 1024);

  folder_.add("schema", "application/json", R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  harness_.answer("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"{\"n\":3}"}}],"usage":{"completion_tokens":7}})",
                  kSettled);
  // Kept in a variable because it is used three times: for the call, for checking its answer, and
  // for the failure further down. The schema is named as a file of the call folder, not written
  // into the request.
  const auto structured_call = call("structured.generate", R"({"prompt":"count","schema":{"file":"schema"}})");
  auto structured = harness_.call(structured_call);
  ASSERT_TRUE(structured) << structured.error().message();
  EXPECT_EQ(core::compact_json(structured->data), R"({"json":{"n":3}})");
  // The whole usage is compared, so the counts the answer left out must be empty and not zero.
  EXPECT_EQ(structured->usage, (runtime::TokenUsage{.output_tokens = 7}));
  auto structured_request = harness_.received();
  ASSERT_TRUE(structured_request);
  JsonValue structured_body = json(FakeHttp::body(*structured_request));
  // The request sets no limit of its own, so 16000 is what the adapter puts in.
  EXPECT_EQ(structured_body.find("max_completion_tokens")->as_u64(), 16000u);
  EXPECT_NE(structured_body.find("response_format"), nullptr);
  EXPECT_EQ(harness_.sent()[1].timeout, seconds(900));
  const runtime::RegistryEntry& entry = harness_.entry("structured.generate", "nq");
  EXPECT_TRUE(runtime::entry_check_answer(entry, structured_call, *structured));
  // The schema wants n to be an integer. The answer has the right shape but a text in that place,
  // so this shows the check reads the values against the schema and not just the outline.
  EXPECT_FALSE(runtime::entry_check_answer(entry, structured_call, testing::answer_of({}, json(R"({"json":{"n":"x"}})"))));

  // No message: a retryable failure that still carries the charge.
  harness_.answer("/v1/chat/completions", 200, R"({"choices":[]})", {kSettled[0], kSettled[1], {"x-request-id", "q1"}});
  ProviderError none = error(call("agent.turn", R"({"system":"sys","tool_choice":"auto","messages":[{"role":"user","content":"hi"}],)" + tools + "}"));
  EXPECT_EQ(none.message(), "NQ tool loop returned no message (request q1)");
  EXPECT_EQ(failed_cost(none), 12500);
  EXPECT_TRUE(std::get<ProviderError::Failed>(none.value).retryable);
  // The route still gives the same empty answer, so the two chat adapters are seen failing alike
  // on it, each under its own name.
  ProviderError none2 = error(structured_call);
  EXPECT_EQ(none2.message(), "NQ structured generation returned no message (request q1)");

  // Takes away the two requests of the failed calls above. Otherwise the last check, that the
  // stray contract member sends nothing, would find one of them.
  requests(2);
  ProviderError stray = error(call("agent.turn", R"({"system":"sys","tool_choice":"auto","messages":[{"role":"user","content":"hi"}],)" + tools + "}",
                                   R"({"pictures":"unchanged"})"));
  EXPECT_EQ(stray.message(), "gpt-x@nq is not a agent.turn route this adapter serves: the contract takes no member pictures");
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));
}

TEST(NqChatBody, TheLimitIsMeasuredBeforeAnythingIsSent) {
  KeyTable keys;
  // Puts the key in the slot the NQ client reads. The second client below gets an empty table, and
  // the same request is refused there for want of a key.
  keys.set(0, {core::share_text("k"), KeySource::Environment});
  const NqClient client = nq_client_new(offline_provider_setup(std::move(keys)));
  runtime::CallInput input = testing::call_input("agent.turn", "{}", "m", "nq");
  JsonObject body;
  body.insert({"t", std::string(100, 'x')});
  // The limit is measured from the body itself, so the edge is exact: {"t":"..."} with 100 letters
  // is 108 bytes. A limit of 108 lets it pass and 107 does not. The error names 20 MiB whatever
  // limit is passed in, because its text is fixed.
  const std::uint64_t exact = core::compact_json(JsonValue(body)).size();
  EXPECT_TRUE(nq_chat_request(client, input, JsonValue(body), seconds(600), exact));
  EXPECT_EQ(nq_chat_request(client, input, JsonValue(body), seconds(600), exact - 1).error(), "request body exceeds 20 MiB");
  const NqClient keyless = nq_client_new(offline_provider_setup({}));
  EXPECT_EQ(nq_chat_request(keyless, input, JsonValue(body), seconds(600), exact).error(), "NQ_API_KEY is not set");
}

TEST_F(Gateway, VideoJobSubmittedPolledDownloadedOverHttpsAndCharged) {
  const std::string clip = movie(1280, 720, 5000);
  core::JsonObject download = spec(200, "");
  // The clip is binary and holds zero bytes, which do not belong in a JSON text. The "body" that
  // spec() put in is therefore replaced by "body_b64". Both members should not be left in the same
  // description.
  download.erase("body");
  download.insert({"body_b64", core::encode_base64(clip)});
  cdn_->route("/clips/v1.mp4", std::move(download));
  // The query is not part of the route above but must reach the server unchanged, as a signed
  // address would stop working without it. The fetched target is compared with its query below.
  const std::string url = cdn_->base_url() + "/clips/v1.mp4?sig=abc";

  harness_.answer("POST /v1/videos", 201, R"({"id":"job_1","status":"accepted"})");
  const auto input = call("video.generate", R"({"prompt":"a fox","duration":5,"resolution":"1280x720"})", R"({"adapter":"nq-video"})");
  auto handle = harness_.submit(input);
  ASSERT_TRUE(handle) << handle.error().message();
  // The handle is what a later run gets to collect the job by, so its exact form is pinned. The
  // status from the submission is left out since it is out of date by then.
  EXPECT_EQ(core::compact_json(*handle), R"({"job_id":"job_1"})");
  auto submitted = harness_.received();
  ASSERT_TRUE(submitted);
  EXPECT_EQ(FakeHttp::body(*submitted), R"({"model":"gpt-x","prompt":"a fox","duration":5,"resolution":"1280x720"})");
  EXPECT_TRUE(std::regex_match(FakeHttp::header(*submitted, "idempotency-key").value_or(""), std::regex(idempotency_key())));
  EXPECT_EQ(harness_.sent()[0].timeout, seconds(120));
  EXPECT_EQ(harness_.sent()[0].max_response_bytes, 4u * 1024 * 1024);

  // Ends one brace short on purpose. The polls below either close it as it is or first add the
  // billing member, so the same finished job can be shown before and after its charge settles.
  const std::string ready = R"({"id":"job_1","status":"succeeded","result_status":"available","result":{"videos":[{"url":")" + url + "\"}]}";
  // Five polls: still running, a 503 that is simply polled again, finished with the charge
  // unknown, the same again, then settled. The download happens after the third, so the result is
  // secured before the wait for the charge.
  sequence("GET /v1/jobs/job_1", {spec(200, R"({"id":"job_1","status":"running","result_status":"pending"})"), spec(503, ""),
                                  spec(200, ready + "}"), spec(200, ready + "}"),
                                  spec(200, ready + R"(,"billing":{"status":"settled","charged_mills":"12.5"}})")});
  auto collected = harness_.collect(input, *handle);
  ASSERT_TRUE(collected) << collected.error().message();
  EXPECT_EQ(micros(collected->cost), 12500);
  // Compares every byte of the download, while the facts in the next check are read out of the
  // clip: 120 frames over 5 seconds give the 24 frames a second.
  EXPECT_EQ(collected->output("video")->view().value().bytes(), clip);
  EXPECT_EQ(core::compact_json(collected->data), R"({"facts":{"width":1280,"height":720,"duration_seconds":5,"fps":24}})");
  // Polls every 5 s; two more after the download until the charge settles.
  EXPECT_EQ(clock_->asked_delays(), (std::vector<std::chrono::nanoseconds>(4, seconds(5))));
  auto fetched = cdn_->next("request");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->find("target")->as_text(), "/clips/v1.mp4?sig=abc");
  // The bearer key is for the gateway. The download goes to an address taken from an answer, so it
  // must leave without the key, and the missing credential on the sent request below shows the
  // same.
  EXPECT_EQ(FakeHttp::header(*fetched, "authorization"), std::nullopt);
  auto sent = harness_.sent();
  // One submission, five polls and one download. In sending order the submission is 0, the first
  // three polls are 1 to 3, the download is 4 and the last two polls follow, which is what the
  // indexes below rely on.
  ASSERT_EQ(sent.size(), 1u + 5u + 1u);
  EXPECT_EQ(sent[1].timeout, seconds(60));
  EXPECT_EQ(sent[1].max_response_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(sent[1].credential->header, "authorization");
  EXPECT_EQ(sent[3].max_response_bytes + 0, 4u * 1024 * 1024);
  const auto& download_sent = sent[4];
  EXPECT_EQ(download_sent.url, url);
  EXPECT_EQ(download_sent.credential, std::nullopt);
  // This is 512 MiB, far above the 4 MiB a poll may return, since it is the clip itself and not a
  // JSON document.
  EXPECT_EQ(download_sent.max_response_bytes, 536870912u);

  const runtime::RegistryEntry& entry = harness_.entry("video.generate", "nq");
  EXPECT_TRUE(runtime::entry_check_answer(entry, input, *collected));
  // The clip's own length is judged, not what the gateway claims about it. The measured time is
  // printed with three decimals and the wanted one as the request wrote it.
  EXPECT_EQ(runtime::entry_check_answer(entry, call("video.generate", R"({"prompt":"p","duration":4.25})"), *collected).error(),
            "the clip runs 5.000 s, not 4.25 s");
  EXPECT_EQ(runtime::entry_check_answer(entry, input, testing::answer_of({})).error(), "the answer carries no video");
}

TEST_F(Gateway, VideoCollectEndings) {
  const auto input = call("video.generate", R"({"prompt":"p"})");
  const JsonValue handle = json(R"({"job_id":"job_2"})");
  // One way for a collection to end without a clip. The flag decides the kind of error expected:
  // true means a Failed that is not retryable, so the job is over, and false means NotSent, so the
  // same handle can be collected again.
  struct Case {
    JsonObject poll;
    std::optional<JsonObject> download;
    bool ended;  // else left for a later run
    std::string message;
  };
  const std::string https = cdn_->base_url() + "/clips/x.mp4";
  // A finished job whose charge is already settled, so these cases do not spend polls on billing
  // and their outcome depends on the download alone.
  auto ready_at = [](const std::string& url) {
    return spec(200, R"({"id":"job_2","status":"succeeded","result_status":"available","billing":{"status":"settled","charged_mills":"1"},"result":{"videos":[{"url":")" + url + "\"}]}}");
  };
  std::vector<Case> cases;
  cases.push_back({spec(410, R"({"error":{"code":"gone"}})"), std::nullopt, true, "NQ video job returned HTTP 410: code=gone"});
  // A 404 for the job leaves it for a later run, while the 410 above ends it. The same 404 on the
  // download, further down, does end it: there the job is known to be finished and its file is
  // gone.
  cases.push_back({spec(404, ""), std::nullopt, false, "NQ video job returned HTTP 404"});
  // The test collects job_2 and the answer speaks of job_3. Nothing in such an answer can be
  // applied to this job, so its status is not used and the job stays open.
  cases.push_back({spec(200, R"({"id":"job_3","status":"running","result_status":"pending"})"), std::nullopt, false,
                   "NQ video job answered about another job"});
  // A status word outside the known ones is not taken for success or failure, even with a result
  // marked available. Ending the job on a guess could lose a result already paid for.
  cases.push_back({spec(200, R"({"id":"job_2","status":"done","result_status":"available"})"), std::nullopt, false,
                   "NQ video job has a status ZU does not know"});
  cases.push_back({spec(200, R"({"id":"job_2","status":"failed","result_status":"expired","error":{"code":"upstream_rejected"}})"),
                   std::nullopt, true, "NQ video job failed without a result (expired): code=upstream_rejected"});
  // The address is refused on its scheme before a download is tried, so no answer is prepared for
  // it.
  cases.push_back({ready_at("http://cdn.test/x.mp4"), std::nullopt, true, "NQ output video url must be https"});
  cases.push_back({ready_at(https), spec(403, ""), false, "NQ output video download returned HTTP 403"});
  cases.push_back({ready_at(https), spec(404, ""), true, "NQ output video download returned HTTP 404"});
  cases.push_back({ready_at(https), spec(200, ""), true, "NQ output video download was empty"});
  // The download itself worked and has content; it is the content that is judged, and a text is
  // not a clip.
  cases.push_back({ready_at(https), spec(200, "not a clip"), true, "NQ output video is not an MP4 file"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    harness_.fake().route("GET /v1/jobs/job_2", std::move(c.poll));
    if (c.download) cdn_->route("/clips/x.mp4", std::move(*c.download));
    auto result = harness_.collect(input, handle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // The result addresses may carry a signature, so no part of them should reach an error text.
    // The file name is a convenient piece to search for because it is in each address used here.
    EXPECT_EQ(result.error().message().find("x.mp4"), std::string::npos);
    if (c.ended) {
      auto* failed = std::get_if<ProviderError::Failed>(&result.error().value);
      ASSERT_NE(failed, nullptr);
      EXPECT_FALSE(failed->retryable);
    } else {
      EXPECT_TRUE(std::holds_alternative<ProviderError::NotSent>(result.error().value));
    }
  }

  // Handles this adapter did not write, and a route that no longer fits, are refused before anything is sent.
  const std::size_t before = harness_.sent().size();
  // Three ways a handle can be foreign: an unknown member beside the id, an id that is a number,
  // and an id that starts with a hyphen. An id becomes part of a request path, so its form is
  // checked before use. The outcome is NotSent, which leaves the job as it was.
  for (const char* bad : {R"({"job_id":"abc","x":1})", R"({"job_id":7})", R"({"job_id":"-abc"})"}) {
    auto result = harness_.collect(input, json(bad));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "a NQ video job handle is not one this adapter wrote");
    EXPECT_TRUE(std::holds_alternative<ProviderError::NotSent>(result.error().value));
  }
  // The handle is good, but the contract now names the mesh adapter for a video route, so the
  // route is refused before the job is asked about. The unchanged count below covers the bad
  // handles and this one together.
  auto moved = harness_.collect(call("video.generate", R"({"prompt":"p"})", R"({"adapter":"nq-mesh"})"), handle);
  EXPECT_EQ(moved.error().message(), "gpt-x@nq is not a video.generate route this adapter serves");
  EXPECT_EQ(harness_.sent().size(), before);

  // Waiting until the deadline: unfinished with the kind's text, the last poll within the 1800 s.
  harness_.answer("GET /v1/jobs/job_2", 200, R"({"id":"job_2","status":"running","result_status":"pending"})");
  // The job keeps running for as long as it is asked about. The jumping clock passes the waits at
  // once, so the deadline is reached without the test taking that time.
  auto late = harness_.collect(input, handle);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "NQ has not finished the video job yet; it is collected on the next run");
}

TEST_F(Gateway, VideoSubmissionOutcomes) {
  folder_.add("frame", "image/webp", "RIFF\x10\0\0\0WEBPVP8 ");
  folder_.add("gif", "image/gif", "GIF89a");
  harness_.answer("POST /v1/videos", 200, R"({"id":"job_9"})");
  auto framed = harness_.submit(call("video.generate", R"({"prompt":"p","first_frame":{"file":"frame"}})"));
  ASSERT_TRUE(framed) << framed.error().message();
  auto request = harness_.received();
  ASSERT_TRUE(request);
  auto parts = testing::parse_multipart(FakeHttp::body(*request), FakeHttp::header(*request, "content-type").value_or(""));
  // A first frame turns the submission from plain JSON into a form with two parts. The JSON moves
  // into the part "input", without the first_frame member, and the picture follows as a file named
  // after its type.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "input");
  EXPECT_EQ(parts[0].data, R"({"model":"gpt-x","prompt":"p"})");
  EXPECT_EQ(parts[1].name, "image");
  EXPECT_EQ(parts[1].file_name, "first-frame.webp");
  EXPECT_EQ(parts[1].content_type, "image/webp");

  // These names are for reading the table. Their order is not that of the alternatives inside
  // ProviderError, so they are translated to an index below and must not be compared directly.
  enum Kind { Refused, NotSent, Failed, Uncertain };
  // Part of an expression, so its parentheses are escaped. Uncertain outcomes quote the key in
  // their message, which gives a person something to look the submission up by.
  const std::string key = " \\(Idempotency-Key zu-[0-9a-f]{16}-aaaaaaaaaaaaaaaa-1\\)";
  // The line drawn here is whether a job may exist. A success without a usable id, a redirect and
  // a 500 leave that open, so they are Uncertain and not submitted again. A 408 counts as not
  // sent, and the 400 and the spent budget are plain failures.
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string pattern;
  } cases[] = {
      {200, R"({"id":""})", Uncertain, "NQ took the video job but returned no job to collect it by" + key},
      {200, "<html>", Uncertain, "NQ video submission returned invalid JSON" + key},
      {307, "", Uncertain, "NQ video submission was redirected \\(HTTP 307\\); check NQ_BASE_URL" + key},
      {500, "", Uncertain, "NQ may have taken the video job; it is not submitted again \\(NQ video submission returned HTTP 500\\)" + key},
      {408, "", NotSent, "NQ video submission returned HTTP 408"},
      {429, R"({"error":{"code":"key_budget_exceeded"}})", Failed,
       "NQ video submission returned HTTP 429: code=key_budget_exceeded; check the key and organization at https://console.nq.velto.dev"},
      {400, R"({"error":{"code":"bad_prompt"}})", Failed, "NQ video submission returned HTTP 400: code=bad_prompt"},
  };
  for (const Case& c : cases) {
    harness_.answer("POST /v1/videos", c.status, c.body);
    auto result = harness_.submit(call("video.generate", R"({"prompt":"p"})"));
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(std::regex_match(result.error().message(), std::regex(c.pattern))) << result.error().message();
    // Translates the test's names to the position in ProviderError's variant: NotSent is 0,
    // Refused 1, Failed 2 and Uncertain 3. Reordering the variant's alternatives breaks this line
    // and the similar one in the rig check test.
    EXPECT_EQ(static_cast<int>(result.error().value.index()), static_cast<int>(c.kind == Refused ? 1 : c.kind == NotSent ? 0 : c.kind == Failed ? 2 : 3))
        << c.body;
  }

  // One request for each of the seven cases. An eighth, such as a followed redirect or a repeat
  // after the 500, would be left over and found by the empty check at the end.
  requests(7);
  struct Refusal {
    std::string request;
    const char* message;
  } refusals[] = {
      {R"({"prompt":"  "})", "a clip needs its prompt as text"},
      {R"({"prompt":"p","first_frame":{"file":"gif"}})", "first_frame is image/gif; NQ takes PNG, JPEG or WebP"},
      {R"({"prompt":"p","first_frame":{"file":"none"}})", "first_frame has no bytes to send"},
  };
  for (const Refusal& r : refusals) {
    auto result = harness_.submit(call("video.generate", r.request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), r.message);
    EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(result.error().value));
  }
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));
}

TEST_F(Gateway, MeshJobSendsItsViewsInOrder) {
  folder_.add("f", "image/png", kPng);
  folder_.add("b", "image/jpeg", "\xff\xd8\xff jpeg");
  folder_.add("r", "image/png", kPng);
  folder_.add("w", "image/webp", "RIFF....WEBP");
  // The contract names the endpoint and the name becomes the last part of the path, as the route
  // prepared below shows.
  const char* contract = R"({"adapter":"nq-mesh","endpoint":"tripo.multiview"})";
  harness_.answer("POST /v1/endpoints/tripo.multiview", 200, R"({"id":"m1"})");
  auto handle = harness_.submit(call("mesh.generate",
                                     R"({"views":{"right":{"file":"r"},"front":{"file":"f"},"back":{"file":"b"}},"pbr":true,"face_limit":0,"quad":false})",
                                     contract));
  ASSERT_TRUE(handle) << handle.error().message();
  auto request = harness_.received();
  ASSERT_TRUE(request);
  auto parts = testing::parse_multipart(FakeHttp::body(*request), FakeHttp::header(*request, "content-type").value_or(""));
  std::vector<std::string> seen;
  // Flattens each part to name, file name and data. The data of files is left out, so the picture
  // bytes do not fill a failure message.
  for (const auto& p : parts) seen.push_back(p.name + "|" + p.file_name.value_or("-") + "|" + (p.file_name ? "" : p.data));
  // The request lists right, front, back, and the form has front, back, right: the adapter's order
  // counts, not the caller's. The face limit of 0 is sent as it stands, while quad, which is
  // false, is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"input|-|{\"pbr\":true,\"face_limit\":0}", "images.front|front.png|",
                                            "images.back|back.jpg|", "images.right|right.png|"}));

  // Front alone gets its own text, since nothing is wrong with it except that a second view is
  // missing. Unknown views are listed sorted: the request has top before side and the message says
  // "side, top". WebP, accepted for a video's first frame, is refused here.
  struct Refusal {
    const char* request;
    const char* message;
  } refusals[] = {
      {R"({"views":{"front":{"file":"f"}}})", "a multiview job takes front and at least one of left, back, right"},
      {R"({"views":{"back":{"file":"b"},"left":{"file":"f"}}})", "a multiview job takes front and any of left, back, right"},
      {R"({"views":{}})", "a mesh call needs its views, by name"},
      {R"({"views":{"front":{"file":"f"},"top":{"file":"f"},"side":{"file":"f"}}})",
       "a multiview job takes front and any of left, back, right; not side, top"},
      {R"({"views":{"front":{"file":"f"},"top":{"file":"f"}}})", "a multiview job takes front and any of left, back, right; not top"},
      {R"({"views":{"front":{"file":"f"},"back":{"file":"w"}}})", "the back view is image/webp; NQ takes PNG or JPEG"},
      {R"({"views":{"front":{"file":"f","x":1},"back":{"file":"b"}}})", "views is files by name"},
      {R"({"views":{"front":{"file":"f"},"back":{"file":"nobody"}}})", "the back view has no bytes to send"},
  };
  for (const Refusal& r : refusals) {
    auto result = harness_.submit(call("mesh.generate", r.request, contract));
    ASSERT_FALSE(result) << r.request;
    EXPECT_EQ(result.error().message(), r.message);
  }
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));

  cdn_->route("/m.glb", spec(200, "glTF\x02\0\0\0"));
  harness_.answer("GET /v1/jobs/m1", 200,
                  R"({"id":"m1","status":"succeeded","result_status":"available","billing":{"status":"settled","charged_mills":"40"},"result":{"glb":{"url":")" +
                      cdn_->base_url() + "/m.glb\"}}}");
  // The request is empty because collecting needs the contract and the handle, not the views. The
  // charge of 40 mills is 40000 micro-dollars.
  auto model = harness_.collect(call("mesh.generate", "{}", contract), *handle);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(micros(model->cost), 40000);
  EXPECT_EQ(model->output("model")->media_type, "model/gltf-binary");
  // The last thing sent is the download, as the job's first poll already held the settled charge
  // and no poll had to follow. A model has its own size limit, smaller than the one for a clip.
  EXPECT_EQ(harness_.sent().back().max_response_bytes, 150000000u);
  // The collect of a route that lost its endpoint stays collectable later.
  auto lost = harness_.collect(call("mesh.generate", "{}", R"({"adapter":"nq-mesh"})"), *handle);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "gpt-x@nq is not a mesh.generate route this adapter serves: the contract names no NQ endpoint");
  EXPECT_TRUE(std::holds_alternative<ProviderError::NotSent>(lost.error().value));
}

TEST_F(Gateway, RigJobWaitsForItsCheckAndCarriesTheVerdict) {
  folder_.add("glb", "model/gltf-binary", "glTF\x02\0\0\0 model");
  folder_.add("gltf", "model/gltf", "{}");
  // With a check endpoint in the contract, a submission is two jobs in a row: the check is posted
  // and polled to its end, and the rig is posted only if the verdict allows it.
  const char* contract = R"({"adapter":"nq-rig","endpoint":"rig.1","check_endpoint":"check.1"})";
  harness_.answer("POST /v1/endpoints/check.1", 200, R"({"id":"c1"})");
  harness_.answer("GET /v1/jobs/c1", 200,
                  R"({"id":"c1","status":"succeeded","result_status":"available","result":{"riggable":true,"rig_type":"quadruped"}})");
  harness_.answer("POST /v1/endpoints/rig.1", 200, R"({"id":"r1"})");

  // The model is riggable, yet the submission is refused: the check saw a quadruped, and a request
  // without a rig_type means a biped. The doubt is about the two not agreeing. The second
  // submission below names the quadruped and goes through on the same verdict.
  auto doubted = harness_.submit(call("mesh.rig", R"({"model":{"file":"glb"}})", contract));
  ASSERT_FALSE(doubted);
  EXPECT_EQ(doubted.error().message(), "NQ's rig check doubts this model (riggable=true, rig_type=quadruped)");
  EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(doubted.error().value));
  auto check = harness_.received();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->find("path")->as_text(), "/v1/endpoints/check.1");
  // The check has a key of its own, with "-check" at the end, because the rig of the same attempt
  // uses the plain key. Under one shared key the gateway could take the second post for a repeat
  // of the first.
  EXPECT_TRUE(std::regex_match(FakeHttp::header(*check, "idempotency-key").value_or(""), std::regex(idempotency_key() + "-check")));
  auto check_parts = testing::parse_multipart(FakeHttp::body(*check), FakeHttp::header(*check, "content-type").value_or(""));
  ASSERT_EQ(check_parts.size(), 2u);
  EXPECT_EQ(check_parts[0].data, "{}");
  EXPECT_EQ(check_parts[1].name, "mesh");
  EXPECT_EQ(check_parts[1].file_name, "unrigged.glb");
  requests(1);  // the check's poll

  // An empty skeleton counts as none given, and the body below gets "mixamo" in its place under
  // the name "spec". The rig type is sent as the request has it.
  auto handle = harness_.submit(call("mesh.rig", R"({"model":{"file":"glb"},"rig_type":"quadruped","skeleton":""})", contract));
  ASSERT_TRUE(handle) << handle.error().message();
  // The verdict is stored in the handle, because the collection may happen in a later run that no
  // longer has the check's answer.
  EXPECT_EQ(core::compact_json(*handle),
            R"({"job_id":"r1","check":{"job_id":"c1","riggable":true,"rig_type":"quadruped"},"advisory_override":false})");
  auto seen = requests(3);
  // The check's post, its poll, then the rig's post, so index 2 is the rig. The refused submission
  // above left nothing behind in this list, which shows that it did not post a rig.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].find("path")->as_text(), "/v1/endpoints/rig.1");
  EXPECT_TRUE(std::regex_match(FakeHttp::header(seen[2], "idempotency-key").value_or(""), std::regex(idempotency_key())));
  auto rig_parts = testing::parse_multipart(FakeHttp::body(seen[2]), FakeHttp::header(seen[2], "content-type").value_or(""));
  ASSERT_EQ(rig_parts.size(), 2u);
  EXPECT_EQ(rig_parts[0].data, R"({"rig_type":"quadruped","spec":"mixamo"})");

  // Allowed through: the override is recorded, and the collected answer's facts say so.
  harness_.answer("GET /v1/jobs/c1", 200, R"({"id":"c1","status":"succeeded","result_status":"available","result":{"riggable":false}})");
  // The verdict is now negative and has no rig type, which the handle records as null. The request
  // accepts that beforehand, so the rig is submitted and advisory_override becomes true.
  auto allowed = harness_.submit(call("mesh.rig", R"({"model":{"file":"glb"},"allow_negative_check":true})", contract));
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(core::compact_json(*allowed),
            R"({"job_id":"r1","check":{"job_id":"c1","riggable":false,"rig_type":null},"advisory_override":true})");
  // An explicit false behaves like a missing member. The absent rig type reads "unknown" in the
  // message, while the handle above has null.
  auto refused_false = harness_.submit(call("mesh.rig", R"({"model":{"file":"glb"},"allow_negative_check":false})", contract));
  EXPECT_EQ(refused_false.error().message(), "NQ's rig check doubts this model (riggable=false, rig_type=unknown)");
  harness_.answer("GET /v1/jobs/c1", 200, R"({"id":"c1","status":"succeeded","result_status":"available","result":{"riggable":"yes"}})");
  // The text "yes" is not read as true. Without a boolean there is no verdict, and that says
  // nothing against the model, so the outcome is NotSent and not a refusal of the request.
  auto no_verdict = harness_.submit(call("mesh.rig", R"({"model":{"file":"glb"}})", contract));
  EXPECT_EQ(no_verdict.error().message(), "NQ's rig check answered without a verdict");
  EXPECT_TRUE(std::holds_alternative<ProviderError::NotSent>(no_verdict.error().value));

  cdn_->route("/rigged.glb", spec(200, "glTF\x02\0\0\0 rigged"));
  harness_.answer("GET /v1/jobs/r1", 200,
                  R"({"id":"r1","status":"succeeded","result_status":"available","billing":{"status":"settled","charged_mills":"3"},"result":{"glb":{"url":")" +
                      cdn_->base_url() + "/rigged.glb\"}}}");
  // The facts come from the handle of the allowed submission. The rig job's own answer has no word
  // on the check, so a handle without it, as in the next collection, yields nulls and false.
  auto rigged = harness_.collect(call("mesh.rig", "{}", contract), *allowed);
  ASSERT_TRUE(rigged) << rigged.error().message();
  EXPECT_EQ(core::compact_json(rigged->data), R"({"facts":{"riggable":false,"checked_rig_type":null,"advisory_override":true}})");
  auto plain = harness_.collect(call("mesh.rig", "{}", contract), json(R"({"job_id":"r1"})"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(core::compact_json(plain->data), R"({"facts":{"riggable":null,"checked_rig_type":null,"advisory_override":false}})");

  // The checks on the model itself: a type other than GLB, a file with no bytes, and no model at
  // all. The contract still has its check endpoint, so these use the same route as the submissions
  // above.
  for (auto [request, message] : {std::pair{R"({"model":{"file":"gltf"}})", "NQ rigs a GLB, not model/gltf"},
                                  std::pair{R"({"model":{"file":"nobody"}})", "model has no bytes to send"},
                                  std::pair{R"({})", "mesh.rig needs model"}}) {
    auto refused = harness_.submit(call("mesh.rig", request, contract));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }
}

TEST_F(Gateway, RigWithoutCheckSendsAtOnce) {
  folder_.add("glb", "model/gltf-binary", "glTF\x02\0\0\0");
  harness_.answer("POST /v1/endpoints/rig.1", 200, R"({"id":"r2"})");
  auto handle = harness_.submit(call("mesh.rig", R"({"model":{"file":"glb"},"rig_type":""})", R"({"endpoint":"rig.1"})"));
  ASSERT_TRUE(handle) << handle.error().message();
  // No check was made, so the handle has neither a verdict nor an override. The form sent below
  // has "biped", as an empty rig_type counts as none given.
  EXPECT_EQ(core::compact_json(*handle), R"({"job_id":"r2"})");
  auto request = harness_.received();
  ASSERT_TRUE(request);
  auto parts = testing::parse_multipart(FakeHttp::body(*request), FakeHttp::header(*request, "content-type").value_or(""));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data, R"({"rig_type":"biped","spec":"mixamo"})");
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));
}

// A failure of the transport at the rig check's submission: only an invalid request that never left is
// refused; any other counts as not sent, since a check is free to send again; the key never shows and
// the rig itself is not posted.
TEST(NqRigCheck, EachTransportFailureOfItsSubmission) {
  using providers::TransportError;
  using providers::TransportErrorKind;
  enum Kind { NotSent, Refused };
  struct Case {
    TransportError error;
    Kind kind;
    std::string message;
  };
  // Each failure made whole by a function: GCC 12 misreads the cleanup of a braced one inside a case as a
  // read of a text never made.
  auto failure = [](TransportErrorKind kind, std::string message, bool sent) {
    // The sent flag says whether the request may have left before the failure. Together with the
    // kind it decides the outcome in the table below: Invalid is refused when sent is false and
    // counts as not sent when it is true.
    TransportError error;
    error.kind = kind;
    error.message = std::move(message);
    error.sent = sent;
    return error;
  };
  // The connection failure carries the key inside its message on purpose, to show that it is
  // replaced by "[redacted]" in the text the caller sees. The two Invalid rows differ in whether
  // the request had left, and in nothing else that decides the kind.
  const Case cases[] = {
      {failure(TransportErrorKind::Invalid, "the network is off (VELTO_ZU_NETWORK=off)", false), Refused,
       "NQ rig check submission was not sent: the network is off (VELTO_ZU_NETWORK=off)"},
      {failure(TransportErrorKind::Connect, std::string("could not connect with ") + ProviderHarness::kNqKey, false),
       NotSent, "NQ rig check submission failed: could not connect with [redacted]"},
      {failure(TransportErrorKind::Timeout, "the request timed out after 180 s", true), NotSent,
       "NQ rig check submission failed: the request timed out after 180 s"},
      {failure(TransportErrorKind::Invalid, "the request could not be sent whole", true), NotSent,
       "NQ rig check submission failed: the request could not be sent whole"},
  };
  // Filled in by the wrap_transport function while the harness is being built, and used by the
  // test afterwards to set the failures. It is declared before the harness because the function
  // holds a reference to it.
  std::shared_ptr<testing::FailingTransport> failing;
  ProviderHarness harness(testing::HarnessOptions{.with_keys = false,
                                                  .nq_key = true,
                                                  .wrap_transport = [&](std::shared_ptr<Transport> inner) {
                                                    failing = std::make_shared<testing::FailingTransport>(std::move(inner));
                                                    return failing;
                                                  }});
  ASSERT_TRUE(failing);
  test::CallFolder folder;
  folder.add("glb", "model/gltf-binary", "glTF\x02\0\0\0 model");
  for (const Case& c : cases) {
    // The failure is tied to the check's path. A rig post would go to another path and so would
    // not be stopped by it, which is what makes the empty sent() list below a real test.
    failing->fail("/v1/endpoints/check.1", c.error);
    auto submitted = harness.submit(folder.call("mesh.rig", R"({"model":{"file":"glb"}})", "m", "nq",
                                                json(R"({"adapter":"nq-rig","endpoint":"rig.1","check_endpoint":"check.1"})")));
    ASSERT_FALSE(submitted) << c.message;
    EXPECT_EQ(submitted.error().message(), c.message);
    // The same positions in the error's variant as in the video submission test: 0 is not sent and
    // 1 is an invalid request.
    EXPECT_EQ(submitted.error().value.index(), c.kind == Refused ? 1u : 0u) << c.message;
    if (const auto* not_sent = std::get_if<ProviderError::NotSent>(&submitted.error().value)) {
      EXPECT_EQ(not_sent->retry_after, std::nullopt);
    }
    // One failure for each submission, so the adapter did not quietly try the check again within
    // the call. It leaves the repeat to its caller, and without a suggested delay, as no answer
    // came that could have named one.
    EXPECT_EQ(failing->failed(), 1) << c.message;
    EXPECT_TRUE(harness.sent().empty()) << c.message;
  }
}

TEST(NqRegistration, SevenEntriesSharingOneClient) {
  // The setup has no keys, so registering does not depend on one. A missing key shows up later,
  // when a call is made.
  ProviderSetup setup = offline_provider_setup({});
  ProviderRegistry registry;
  register_nq(registry, setup);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : registry.entries()) {
    keys.push_back(key.capability + "@" + key.provider);
    // These entries have a charge for the single call, which is what the cost checks in the tests
    // above rest on.
    EXPECT_FALSE(runtime::entry_billed_by_plan(entry));
  }
  // The order is compared too, so adding an entry or moving one in register_nq changes this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"image.generate@nq", "image.edit@nq", "structured.generate@nq", "agent.turn@nq",
                                            "video.generate@nq", "mesh.generate@nq", "mesh.rig@nq"}));
  // Compares the adapters themselves: generating and editing pictures go through one shared
  // object, so a change to it touches both capabilities. Video has a job adapter instead, as it is
  // submitted and collected in two steps.
  EXPECT_EQ(registry.get("image.generate", "nq")->call_adapter(), registry.get("image.edit", "nq")->call_adapter());
  EXPECT_NE(registry.get("video.generate", "nq")->job_adapter(), nullptr);
  EXPECT_TRUE(registry.closers().empty());
  EXPECT_TRUE(runtime::registry_contains(registry, "image.edit", "nq"));
  EXPECT_FALSE(runtime::registry_contains(registry, "image.edit", "openai"));
}

}  // namespace
}  // namespace zu::providers

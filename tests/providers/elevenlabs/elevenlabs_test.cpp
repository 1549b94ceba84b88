// The ElevenLabs route check, the mapping of an exchange to audio or a ProviderError, and the output
// check, read as the adapters need them.

#include <gtest/gtest.h>

#include "providers/elevenlabs/elevenlabs.hpp"
#include "test_calls.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using runtime::ProviderError;
using namespace std::chrono;

TEST(ElevenLabsContract, AcceptsOnlyThisAdaptersRoutes) {
  struct Case {
    std::string capability;
    std::optional<std::string> contract;
    bool ok;
  } cases[] = {
      {"speech.generate", std::nullopt, true},
      {"speech.generate", "null", true},
      {"speech.generate", R"({"adapter":"elevenlabs-speech","adapter_behavior":1,"other":3})", true},
      {"speech.generate", R"({"adapter":null,"adapter_behavior":null})", true},
      {"speech.generate", R"({"adapter":"elevenlabs-sound-effect"})", false},
      {"speech.generate", R"({"adapter_behavior":2})", false},
      {"speech.generate", R"({"adapter_behavior":-1})", false},
      {"speech.generate", R"({"adapter_behavior":"1"})", false},
      {"speech.generate", "true", false},
      {"speech.generate", "[]", false},
      {"speech.generate", R"("elevenlabs-speech")", false},
      {"sound.generate", std::nullopt, false},
  };
  for (const Case& c : cases) {
    runtime::CallInput call = testing::call_input(c.capability, "{}", "eleven_v3", "elevenlabs");
    if (c.contract) call.route.contract = *core::parse_json(*c.contract);
    auto r = check_elevenlabs_contract(call, "speech.generate", "elevenlabs-speech");
    EXPECT_EQ(r.has_value(), c.ok) << c.capability << " " << c.contract.value_or("none");
    if (!r) {
      EXPECT_EQ(r.error(), "eleven_v3@elevenlabs is not a speech.generate route this adapter serves");
    }
  }
}

std::expected<std::string, std::string> normalize_audio(std::string_view t) {
  std::string s(t.substr(0, t.find(';')));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s == "audio/mpeg" || s == "audio/mp3" || s == "Audio/MPEG") return std::string("audio/mpeg");
  return std::unexpected(std::string("expected audio media type"));
}

std::expected<runtime::ProviderOutput, ProviderError> answer(SendOutcome outcome) {
  return elevenlabs_answer(testing::test_filters(), "ElevenLabs speech generation", std::move(outcome), normalize_audio,
                           system_clock::time_point{});
}

TEST(ElevenLabsAnswer, GoodAnswersKeepTheirAudioType) {
  struct Case {
    std::optional<std::string> content_type;
    std::string want;
  } cases[] = {
      {"audio/mpeg; charset=x", "audio/mpeg"},
      {"audio/mp3", "audio/mpeg"},
      {std::nullopt, "audio/mpeg"},
      {" Text/HTML ;q", "text/html"},
      {"not a type", "application/octet-stream"},
      {"a/" + std::string(49, 'b'), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto r = answer(HttpResponse{200, headers, "ID3data"});
    ASSERT_TRUE(r.has_value()) << c.content_type.value_or("none");
    EXPECT_EQ(r->media_type, c.want) << c.content_type.value_or("none");
    EXPECT_EQ(*r->in_memory(), "ID3data");
  }
}

TEST(ElevenLabsAnswer, FailuresByKindAndStatus) {
  const std::string label = "ElevenLabs speech generation";
  struct Case {
    SendOutcome outcome;
    int variant;  // 0 NotSent, 1 InvalidRequest, 2 Failed
    bool retryable;
    std::string message;
    std::optional<nanoseconds> delay;
  };
  std::vector<Case> cases;
  cases.push_back({std::unexpected(TransportError{TransportErrorKind::Invalid, "the network is off (VELTO_ZU_NETWORK=off)", false}), 1,
                   false, label + " was not sent: the network is off (VELTO_ZU_NETWORK=off)", std::nullopt});
  cases.push_back({std::unexpected(TransportError{TransportErrorKind::Broken, "the connection to https://x broke", true}), 2, true,
                   label + " failed after the request left: the connection to https://x broke", std::nullopt});
  cases.push_back({std::unexpected(TransportError{TransportErrorKind::Connect, "could not connect to https://x", false}), 0, false,
                   label + " was not sent: could not connect to https://x", std::nullopt});
  cases.push_back({HttpResponse{422, {}, R"({"detail":{"status":"invalid_voice_id"}})"}, 2, false,
                   label + " returned HTTP 422: invalid_voice_id", std::nullopt});
  cases.push_back({HttpResponse{422, {}, R"({"detail":{"status":"has a blank"}})"}, 2, false, label + " returned HTTP 422", std::nullopt});
  cases.push_back({HttpResponse{401, {}, R"({"detail":{"status":"sk-planted"}})"}, 2, false, label + " returned HTTP 401", std::nullopt});
  cases.push_back({HttpResponse{429, {{"Retry-After", " 12 "}}, ""}, 0, false, label + " returned HTTP 429; retry-after 12", seconds(12)});
  cases.push_back({HttpResponse{408, {{"retry-after", "Thu, 01 Jan 1970 00:00:05 GMT"}}, R"({"detail":{"status":"slow"}})"}, 0, false,
                   label + " returned HTTP 408: slow; retry-after Thu, 01 Jan 1970 00:00:05 GMT", seconds(5)});
  cases.push_back({HttpResponse{429, {{"retry-after", "in a <moment>"}}, ""}, 0, false, label + " returned HTTP 429", std::nullopt});
  cases.push_back({HttpResponse{302, {}, ""}, 2, false, label + " was redirected (HTTP 302); check ELEVENLABS_BASE_URL", std::nullopt});
  cases.push_back({HttpResponse{503, {}, "busy"}, 2, true, label + " returned HTTP 503", std::nullopt});
  for (Case& c : cases) {
    auto r = answer(std::move(c.outcome));
    ASSERT_FALSE(r.has_value()) << c.message;
    const ProviderError& e = r.error();
    EXPECT_EQ(static_cast<int>(e.value.index()), c.variant) << c.message;
    EXPECT_EQ(e.message(), c.message);
    if (auto* f = std::get_if<ProviderError::Failed>(&e.value)) {
      EXPECT_EQ(f->retryable, c.retryable) << c.message;
      EXPECT_FALSE(f->error_object);
    }
    if (auto* n = std::get_if<ProviderError::NotSent>(&e.value)) {
      EXPECT_EQ(n->retry_after, c.delay) << c.message;
    }
  }
}

TEST(ElevenLabsOutputCheck, AudioMustBeMp3ByTypeAndBytes) {
  core::Redactor redactor({core::share_text("sk-planted")});
  auto check = [&](const runtime::ProviderAnswer& a) {
    auto r = elevenlabs_output_check(a, "ElevenLabs sound generation", redactor);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check(testing::answer_of({{"audio", "audio/mpeg", "ID3..."}})), "ok");
  EXPECT_EQ(check(testing::answer_of({})), "ElevenLabs sound generation returned no audio data");
  EXPECT_EQ(check(testing::answer_of({{"audio", "audio/mpeg", ""}})), "ElevenLabs sound generation returned no audio data");
  EXPECT_EQ(check(testing::answer_of({{"audio", "text/html", "<html>"}})), "requested mp3 but received text/html");
  EXPECT_EQ(check(testing::answer_of({{"audio", "audio/sk-planted", "ID3"}})), "requested mp3 but received 'audio/[redacted]'");
  EXPECT_EQ(check(testing::answer_of({{"audio", "audio/mpeg", "RIFF"}})),
            "audio bytes do not match declared media type audio/mpeg");
}

}  // namespace
}  // namespace zu::providers

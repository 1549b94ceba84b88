// The ElevenLabs speech and sound adapters through the registry, against the fake on 127.0.0.1: the
// request on the wire, the refusals that send nothing, and the answer with its output check.

#include <gtest/gtest.h>

#include "providers/elevenlabs/elevenlabs_adapters.hpp"
#include "media_harness.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using runtime::ProviderError;
using testing::FakeHttp;
using testing::MediaHarness;
using testing::spec;

constexpr ProviderRegistration kElevenLabs[] = {register_elevenlabs};
const std::string kKey = "el-test-key-0042";

runtime::CallAdapter& adapter(MediaHarness& h, std::string_view capability) {
  return *h.registry(kElevenLabs).get(capability, "elevenlabs")->call_adapter();
}

runtime::CallInput speech_call(std::string_view request) {
  return testing::call_input("speech.generate", request, "eleven_v3", "elevenlabs");
}

TEST(ElevenLabsAdapters, RegisteredSoundThenSpeechOverOneClient) {
  MediaHarness h({});
  const auto& entries = h.registry(kElevenLabs).entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.begin()->first.capability, "sound.generate");
  EXPECT_EQ(std::next(entries.begin())->first.capability, "speech.generate");
  // No key: still registered, and a call says so without sending anything.
  auto result = testing::run_operation(adapter(h, "speech.generate").call(speech_call(R"({"text":"hi","voice":"v1"})")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "ELEVENLABS_API_KEY is not set");
  EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(result.error().value));
  EXPECT_TRUE(h.api().seen("request").empty());
}

TEST(ElevenLabsAdapters, SpeechGoesOutAsOneJsonRequestAndComesBackAsMp3) {
  MediaHarness h({{5, kKey}});
  ASSERT_TRUE(h.api().route("/v1/text-to-speech/Voice_01-x",
                            spec(R"({"headers":[["Content-Type","audio/mp3; charset=x"]],"body":"ID3 mp3 bytes"})")));
  runtime::CallInput call =
      speech_call(R"({"text":"Hallo, Welt","voice":"Voice_01-x","stability":0,"language_code":"de"})");
  auto answer = testing::run_operation(adapter(h, "speech.generate").call(call));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const runtime::ProviderOutput* audio = answer->output("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->media_type, "audio/mpeg");
  EXPECT_EQ(*audio->in_memory(), "ID3 mp3 bytes");
  EXPECT_EQ(answer->cost, std::nullopt);
  EXPECT_TRUE(answer->data.is_null());
  EXPECT_TRUE(adapter(h, "speech.generate").check_answer(call, *answer).has_value());

  auto request = h.api().next("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("method")->as_text(), "POST");
  EXPECT_EQ(request->find("target")->as_text(), "/v1/text-to-speech/Voice_01-x?output_format=mp3_44100_192");
  EXPECT_EQ(FakeHttp::body(*request),
            R"({"text":"Hallo, Welt","model_id":"eleven_v3","voice_settings":{"stability":0},"language_code":"de"})");
  EXPECT_EQ(FakeHttp::header(*request, "content-type"), "application/json");
  EXPECT_EQ(FakeHttp::header(*request, "accept"), "audio/mpeg");
  EXPECT_EQ(FakeHttp::header(*request, "xi-api-key"), kKey);
  EXPECT_EQ(FakeHttp::header(*request, "authorization"), std::nullopt);
}

TEST(ElevenLabsAdapters, BodiesHoldTheirNumbersAsFloats) {
  ProviderSetup setup = offline_provider_setup(KeyTable{});
  setup.keys.set(5, KeyTableEntry{core::share_text(kKey), KeySource::Environment});
  ProviderClient client = provider_client_for_slot(setup.keys, setup.transport, 5, "https://api.example.test/v1");
  auto speech = elevenlabs_request(kElevenLabsSpeech, speech_call(R"({"text":"t","voice":"v","stability":1})"), client);
  ASSERT_TRUE(speech.has_value()) << speech.error();
  EXPECT_EQ(speech->path, "text-to-speech/v");
  EXPECT_TRUE(speech->body.find("voice_settings")->find("stability")->is_f64());
  EXPECT_EQ(speech->body.find("language_code"), nullptr);

  auto sound = elevenlabs_request(
      kElevenLabsSound,
      testing::call_input("sound.generate", R"({"prompt":"rain","duration":5,"prompt_influence":0.25})", "sfx_v2", "elevenlabs"),
      client);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->path, "sound-generation");
  EXPECT_EQ(core::compact_json(sound->body),
            R"({"text":"rain","model_id":"sfx_v2","loop":false,"duration_seconds":5,"prompt_influence":0.25})");
  EXPECT_TRUE(sound->body.find("duration_seconds")->is_f64());
  EXPECT_TRUE(sound->body.find("prompt_influence")->is_f64());

  // A duration given as text is not a number and is left out; so is the loop flag given as text.
  auto loose = elevenlabs_request(kElevenLabsSound,
                                  testing::call_input("sound.generate", R"({"prompt":"rain","loop":true})", "sfx_v2", "elevenlabs"),
                                  client);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(core::compact_json(loose->body), R"({"text":"rain","model_id":"sfx_v2","loop":true})");
}

TEST(ElevenLabsAdapters, RefusalsSendNothing) {
  MediaHarness h({{5, kKey}});
  const std::string five_thousand(5000, 'a');
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string capability;
    std::string request;
    std::string message;  // empty: accepted (and then answered by the fake's 404)
  } cases[] = {
      {"speech.generate", R"({"text":")" + five_thousand + R"(","voice":"v"})", ""},
      {"speech.generate", R"({"text":")" + accented + R"(","voice":"v"})", ""},
      {"speech.generate", R"({"text":")" + five_thousand + R"(b","voice":"v"})", "speech text must be at most 5000 characters"},
      {"speech.generate", R"({"text":"  ","voice":"v"})", "a speech call needs its text"},
      {"speech.generate", R"({"text":"t","voice":"  "})", "a speech call needs its provider voice"},
      {"speech.generate", R"({"text":"t","voice":" abc"})", "the provider voice is not a voice id"},
      {"speech.generate", R"({"text":"t","voice":"a/b"})", "the provider voice is not a voice id"},
      {"speech.generate", R"({"text":"t","voice":"v","stability":-0.1})", "stability must be between 0 and 1"},
      {"speech.generate", R"({"text":"t","voice":"v","stability":1.5})", "stability must be between 0 and 1"},
      {"speech.generate", R"({"text":"t","voice":"v","language_code":"  "})", "language_code must not be blank"},
      {"speech.generate", R"({"text":"t","voice":"v","language_code":""})", ""},
      {"speech.generate", R"({"text":"t","voice":"v","speed":1})", "speech.generate takes no member speed"},
      {"sound.generate", R"({"prompt":")" + std::string(450, 'p') + R"("})", ""},
      {"sound.generate", R"({"prompt":")" + std::string(451, 'p') + R"("})", "sound effect prompt must be at most 450 characters"},
      {"sound.generate", R"({"prompt":"p","duration":0.5})", ""},
      {"sound.generate", R"({"prompt":"p","duration":30})", ""},
      {"sound.generate", R"({"prompt":"p","duration":0.49})", "duration must be between 0.5 and 30"},
      {"sound.generate", R"({"prompt":"p","duration":30.01})", "duration must be between 0.5 and 30"},
      {"sound.generate", R"({"prompt":"p","prompt_influence":1.01})", "prompt_influence must be between 0 and 1"},
      {"sound.generate", R"({"prompt":" "})", "a sound call needs its prompt as text"},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    runtime::CallInput call = testing::call_input(c.capability, c.request, "m1", "elevenlabs");
    auto result = testing::run_operation(adapter(h, c.capability).call(call));
    ASSERT_FALSE(result.has_value()) << c.request.substr(0, 60);
    if (c.message.empty()) {
      ++accepted;
      EXPECT_NE(result.error().message().find("returned HTTP 404"), std::string::npos) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.message) << c.request.substr(0, 60);
      EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(result.error().value));
    }
  }
  EXPECT_EQ(h.api().seen("request").size(), accepted);

  // A route for another adapter is refused before anything else.
  runtime::CallInput foreign = speech_call(R"({"text":"t","voice":"v"})");
  foreign.route.contract = core::parse_json(R"({"adapter":"elevenlabs-sound-effect"})").value();
  auto refused = testing::run_operation(adapter(h, "speech.generate").call(foreign));
  EXPECT_EQ(refused.error().message(), "eleven_v3@elevenlabs is not a speech.generate route this adapter serves");
  EXPECT_EQ(h.api().seen("request").size(), accepted);
}

TEST(ElevenLabsAdapters, FailedAnswersAndAnHtmlAnswerThatTheCheckRefuses) {
  MediaHarness h({{5, kKey}});
  ASSERT_TRUE(h.api().route("/v1/sound-generation",
                            spec(R"({"status":429,"headers":[["Retry-After","12"]],"body":"{\"detail\":{\"status\":\"busy_now\"}}"})")));
  runtime::CallInput call = testing::call_input("sound.generate", R"({"prompt":"rain"})", "sfx", "elevenlabs");
  auto limited = testing::run_operation(adapter(h, "sound.generate").call(call));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message(), "ElevenLabs sound generation returned HTTP 429: busy_now; retry-after 12");
  const auto* not_sent = std::get_if<ProviderError::NotSent>(&limited.error().value);
  ASSERT_NE(not_sent, nullptr);
  EXPECT_EQ(not_sent->retry_after, std::chrono::seconds(12));

  ASSERT_TRUE(h.api().route("/v1/sound-generation", spec(R"({"headers":[["Content-Type","text/html"]],"body":"<html>"})")));
  auto html = testing::run_operation(adapter(h, "sound.generate").call(call));
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->output("audio")->media_type, "text/html");
  EXPECT_EQ(adapter(h, "sound.generate").check_answer(call, *html).error(), "requested mp3 but received text/html");
}

}  // namespace
}  // namespace zu::providers

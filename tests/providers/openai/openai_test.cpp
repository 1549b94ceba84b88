// The OpenAI image adapter through the registry, on the real transport against the fake server: the
// JSON request of a generation, the multipart form of an edit, refusals that send nothing, every
// status row with its charge and delay, and the answer's check.

#include <gtest/gtest.h>

#include "call_folder.hpp"
#include "core/text/base64.hpp"
#include "provider_harness.hpp"
#include "providers/openai/image_adapter.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;
using runtime::ProviderError;
using testing::ProviderHarness;

JsonValue openai_json(std::string_view text) { return core::parse_json(text).value(); }

const std::string kOpenAiPng = test::png_of(16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 90));

std::string answer_of(std::string_view bytes) {
  return R"({"created":1,"data":[{"b64_json":")" + core::encode_base64(bytes) + R"("}],"usage":{"total_tokens":9}})";
}

class OpenAiImage : public ::testing::Test {
 protected:
  ProviderHarness harness_;
  test::CallFolder folder_;
  runtime::CallInput call(std::string_view capability, std::string_view request, std::string_view contract = "null",
                          std::string_view provider = "openai") {
    return folder_.call(capability, request, " gpt-image-2.5-sunburst", provider, openai_json(contract));
  }
  ProviderError error(std::string_view capability, std::string_view request, std::string_view contract = "null") {
    auto result = harness_.call(call(capability, request, contract));
    EXPECT_FALSE(result);
    return result ? ProviderError{} : result.error();
  }
};

TEST_F(OpenAiImage, GenerateRequestAndAnswer) {
  harness_.answer("/v1/images/generations", 200, answer_of(kOpenAiPng));
  auto result = harness_.call(call("image.generate", R"({"prompt":" a fox ","size":"1024x1536","background":null})",
                                   R"({"adapter":"zu-openai-image-v1","adapter_behavior":"1"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->output("image")->media_type, "image/png");
  EXPECT_EQ(*result->output("image")->in_memory(), kOpenAiPng);
  EXPECT_EQ(result->cost, std::nullopt);
  EXPECT_EQ(result->usage, std::nullopt);
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("path")->as_text(), "/v1/images/generations");
  EXPECT_EQ(testing::FakeHttp::body(*request),
            R"({"model":" gpt-image-2.5-sunburst","prompt":" a fox ","n":1,"output_format":"png","size":"1024x1536","quality":"max","background":"auto","moderation":"low"})");
  EXPECT_EQ(testing::FakeHttp::header(*request, "authorization"), std::string("Bearer ") + ProviderHarness::kOpenAiKey);
  EXPECT_EQ(testing::FakeHttp::header(*request, "content-type"), "application/json");
  auto sent = harness_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(600));
  EXPECT_EQ(sent[0].max_response_bytes, 64u * 1024 * 1024);
  EXPECT_TRUE(sent[0].headers.empty());
}

TEST_F(OpenAiImage, EditSendsAMultipartForm) {
  folder_.add("img", "image/png", kOpenAiPng);
  folder_.add("mask", "image/png", kOpenAiPng);
  folder_.add("ref2", "image/png", test::png_of(8, 8, 4, std::vector<std::uint8_t>(256, 200)));
  harness_.answer("/v1/images/edits", 200, answer_of(kOpenAiPng));
  auto result = harness_.call(
      call("image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[{"file":"ref2"}],"mask":{"file":"mask"},"size":"auto"})"));
  ASSERT_TRUE(result) << result.error().message();
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("path")->as_text(), "/v1/images/edits");
  auto parts = testing::parse_multipart(testing::FakeHttp::body(*request),
                                        testing::FakeHttp::header(*request, "content-type").value_or(""));
  std::vector<std::string> seen;
  for (const auto& p : parts)
    seen.push_back(p.name + "|" + p.file_name.value_or("-") + "|" + p.content_type.value_or("-") + "|" +
                   (p.file_name ? std::to_string(p.data.size()) : p.data));
  const std::string png_size = std::to_string(kOpenAiPng.size());
  const std::string ref_size = std::to_string(test::png_of(8, 8, 4, std::vector<std::uint8_t>(256, 200)).size());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "model|-|-| gpt-image-2.5-sunburst", "prompt|-|-|p", "n|-|-|1", "output_format|-|-|png",
                      "size|-|-|auto", "quality|-|-|max", "background|-|-|auto", "moderation|-|-|low",
                      "image[]|reference-01.png|image/png|" + png_size, "image[]|reference-02.png|image/png|" + ref_size,
                      "mask|reference-00.png|image/png|" + png_size}));
  EXPECT_EQ(parts[8].data, kOpenAiPng);
}

TEST_F(OpenAiImage, RefusalsSendNothing) {
  folder_.add("img", "image/png", kOpenAiPng);
  folder_.add("gif", "image/gif", "GIF89a");
  folder_.add("fakejpeg", "image/jpeg", kOpenAiPng);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += std::string(i ? "," : "") + R"({"file":"img"})";
  struct Case {
    const char* capability;
    std::string request;
    const char* contract;
    std::string message;
  } cases[] = {
      {"image.generate", R"({"prompt":"p"})", R"({"adapter":"zu-openai-image-v1","adapter_behavior":1})",
       "gpt-image-2.5-sunburst@openai is not a image.generate route this adapter serves"},
      {"image.generate", R"({"prompt":"p"})", R"({"adapter":"zu-openrouter-image-v1"})",
       "gpt-image-2.5-sunburst@openai is not a image.generate route this adapter serves"},
      {"image.generate", R"({"prompt":"p","mask":{"file":"img"}})", "null", "image.generate takes no member mask"},
      {"image.generate", R"({"prompt":"p","size":1024})", "null", "size is text"},
      {"image.generate", R"({"prompt":" "})", "null", "an image call needs its prompt as text"},
      {"image.generate", R"({"prompt":"p","background":"Opaque"})", "null", "background must be auto, opaque or transparent"},
      {"image.generate", R"({"prompt":"p","size":"1000x1000"})", "null", "OpenAI image size edges must be multiples of 16"},
      {"image.generate", R"({"prompt":"p","size":"4096x1024"})", "null", "OpenAI image size edges must not exceed 3840 pixels"},
      {"image.generate", R"({"prompt":"p","size":"3840x1024"})", "null", "OpenAI image size aspect ratio must not exceed 3:1"},
      {"image.generate", R"({"prompt":"p","size":"512x512"})", "null",
       "OpenAI image size must contain between 655360 and 8294400 pixels"},
      {"image.generate", R"({"prompt":"p","size":"1024X1024"})", "null", "OpenAI image size must be auto or WIDTHxHEIGHT"},
      {"image.generate", R"({"prompt":"p","references":[{"file":"img"}]})", "null", "OpenAI image generation takes no references"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[)" + fifteen + R"(,{"file":"img"}]})", "null",
       "OpenAI image edits support at most 16 input images"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"mask":{"file":"gif"}})", "null",
       "mask is image/gif; OpenAI takes PNG, JPEG or WebP"},
      {"image.edit", R"({"prompt":"p","image":{"file":"fakejpeg"}})", "null", "image is not a decodable image/jpeg"},
      {"image.edit", R"({"prompt":"p","image":{"file":"nobody"}})", "null", "image has no bytes to send"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.capability, c.request, c.contract).message(), c.message) << c.request;
  ProviderHarness keyless(false);
  auto no_key = keyless.call(call("image.generate", R"({"prompt":"p"})"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "OPENAI_API_KEY is not set");
  EXPECT_TRUE(std::holds_alternative<ProviderError::InvalidRequest>(no_key.error().value));
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));
  EXPECT_TRUE(harness_.sent().empty());

  // Fifteen references and the image: sixteen pictures go.
  harness_.answer("/v1/images/edits", 200, answer_of(kOpenAiPng));
  auto sent = harness_.call(call("image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[)" + fifteen + "]}"));
  ASSERT_TRUE(sent) << sent.error().message();
  auto request = harness_.received();
  ASSERT_TRUE(request);
  auto parts = testing::parse_multipart(testing::FakeHttp::body(*request),
                                        testing::FakeHttp::header(*request, "content-type").value_or(""));
  ASSERT_EQ(parts.size(), 7u + 16u);  // no size field without a size
  EXPECT_EQ(parts.back().file_name, "reference-16.png");
}

TEST_F(OpenAiImage, StatusRows) {
  enum Kind { NotSent, Failed };
  const std::optional<core::Usd> zero = core::Usd{0}, unsettled;
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
    std::string message;
    bool retryable;
    std::optional<core::Usd> cost;
    std::optional<std::chrono::nanoseconds> delay;
  } cases[] = {
      {400, R"({"error":{"code":"moderation_blocked"}})", {}, Failed,
       "OpenAI image generation returned HTTP 400: code=moderation_blocked", false, unsettled, {}},
      {400, R"({"error":{"type":"Image_Safety_Check"}})", {}, Failed, "OpenAI image generation returned HTTP 400: type=Image_Safety_Check",
       false, unsettled, {}},
      {400, R"({"error":{"type":"invalid_request_error"}})", {{"x-request-id", "req_7"}}, Failed,
       "OpenAI image generation returned HTTP 400: type=invalid_request_error (request req_7)", false, zero, {}},
      {408, "", {}, Failed, "OpenAI image generation returned HTTP 408", true, unsettled, {}},
      {429, R"({"error":{"code":"insufficient_quota"}})", {{"retry-after", "20"}}, Failed,
       "OpenAI image generation returned HTTP 429: code=insufficient_quota", false, zero, {}},
      {429, "", {{"retry-after", "20"}, {"x-request-id", "r1"}}, NotSent,
       "OpenAI image generation returned HTTP 429; retry-after 20 (request r1)", false, unsettled, std::chrono::seconds(20)},
      {429, "", {{"retry-after", "20s"}}, NotSent, "OpenAI image generation returned HTTP 429", false, unsettled, std::nullopt},
      {429, "", {{"retry-after-ms", "250"}}, NotSent, "OpenAI image generation returned HTTP 429", false, unsettled,
       std::chrono::milliseconds(250)},
      {404, "", {}, Failed, "OpenAI image generation returned HTTP 404", false, zero, {}},
      {502, "", {}, Failed, "OpenAI image generation returned HTTP 502", true, unsettled, {}},
      {302, "", {}, Failed, "OpenAI image generation was redirected (HTTP 302); check OPENAI_BASE_URL", false, unsettled, {}},
      {200, R"({"data":[{"b64_json":"x"},{"b64_json":"y"}]})", {}, Failed, "OpenAI image generation returned no single image",
       true, unsettled, {}},
      {200, R"({"data":[{"b64_json":"@@"}]})", {}, Failed, "OpenAI image b64_json is not valid base64", true, unsettled, {}},
      {200, "<html>", {}, Failed, "OpenAI image generation returned invalid JSON", true, unsettled, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    harness_.answer("/v1/images/generations", c.status, c.body, c.headers);
    ProviderError e = error("image.generate", R"({"prompt":"p"})");
    EXPECT_EQ(e.message(), c.message);
    if (c.kind == NotSent) {
      auto* v = std::get_if<ProviderError::NotSent>(&e.value);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->retry_after, c.delay);
    } else {
      auto* v = std::get_if<ProviderError::Failed>(&e.value);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->retryable, c.retryable);
      EXPECT_EQ(v->cost, c.cost);
    }
  }
}

TEST_F(OpenAiImage, UnknownBytesAreStoredThenRefusedByTheCheck) {
  harness_.answer("/v1/images/generations", 200, answer_of("plain bytes"));
  auto result = harness_.call(call("image.generate", R"({"prompt":"p"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->output("image")->media_type, "application/octet-stream");
  const runtime::RegistryEntry& entry = harness_.entry("image.generate", "openai");
  EXPECT_EQ(runtime::entry_check_answer(entry, call("image.generate", R"({"prompt":"p"})"), *result).error(),
            "the answer is application/octet-stream, not image/png");
  EXPECT_EQ(runtime::entry_check_answer(entry, call("image.generate", R"({"prompt":"p","size":"big"})"),
                                        testing::answer_of({{"image", "image/png", kOpenAiPng}}))
                .error(),
            "OpenAI image size must be auto or WIDTHxHEIGHT");
  EXPECT_EQ(runtime::entry_check_answer(entry, call("image.generate", R"({"prompt":"p","background":"transparent"})"),
                                        testing::answer_of({{"image", "image/png", kOpenAiPng}}))
                .error(),
            "the picture asked for as transparent has no alpha channel");
  EXPECT_TRUE(runtime::entry_check_answer(entry, call("image.generate", R"({"prompt":"p","size":"16x16"})"),
                                          testing::answer_of({{"image", "image/png", kOpenAiPng}})));
}

TEST_F(OpenAiImage, TransportFailures) {
  // The answer ends before its announced length: the request had left.
  core::JsonObject spec;
  spec.insert({"status", 200});
  spec.insert({"body", "{}"});
  spec.insert({"framing", "wrong_length"});
  spec.insert({"length", 100});
  harness_.fake().route("/v1/images/generations", std::move(spec));
  ProviderError e = error("image.generate", R"({"prompt":"p"})");
  auto* failed = std::get_if<ProviderError::Failed>(&e.value);
  ASSERT_NE(failed, nullptr) << e.message();
  EXPECT_TRUE(failed->retryable);
  EXPECT_EQ(failed->cost, std::nullopt);
  EXPECT_EQ(e.message().rfind("OpenAI image generation failed after sending: ", 0), 0u) << e.message();
}

}  // namespace
}  // namespace zu::providers

// The OpenRouter adapters through the registry, on the real transport against the fake server: the
// exact requests, the answer mappings, the refusals that send nothing, costs to the micro-dollar, the
// answer cap, and keys that never reach a message; plus the contract and policy checks.

#include <gtest/gtest.h>

#include "call_folder.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"
#include "provider_harness.hpp"
#include "test_calls.hpp"
#include "providers/openrouter/contract.hpp"
#include "providers/openrouter/image_adapter.hpp"
#include "providers/openrouter/music_reader.hpp"
#include "providers/wire/data_url.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;
using runtime::ProviderError;
using testing::ProviderHarness;

JsonValue openrouter_json(std::string_view text) { return core::parse_json(text).value(); }
std::string compact(const JsonValue& v) { return core::compact_json(v); }

const std::string kOpenRouterPng = test::png_of(2, 2, 3, std::vector<std::uint8_t>(12, 40));

std::string openrouter_image_answer(std::string_view extra = "", std::string_view usage = R"({"cost":0.0123456})") {
  return R"({"usage":)" + std::string(usage) + R"(,"data":[{"b64_json":")" + core::encode_base64(kOpenRouterPng) + "\"" +
         std::string(extra) + "}]}";
}

template <typename Variant>
Variant as(const runtime::ExchangeResult& result) {
  EXPECT_FALSE(result) << "an answer came back";
  if (result) return Variant{};
  const Variant* v = std::get_if<Variant>(&result.error().value);
  EXPECT_NE(v, nullptr) << result.error().message();
  return v ? *v : Variant{};
}

// {"adapter_behavior": 1.0} as a float: JSON text gives the integer, a YAML table may not.
JsonValue float_behavior() {
  core::JsonObject contract;
  contract.insert({"adapter_behavior", JsonValue::float_unchecked(1.0)});
  return contract;
}

TEST(OpenRouterContracts, AdapterAndBehaviorChecks) {
  const JsonValue three("3");
  struct Case {
    const char* contract;
    bool image;  // with "zu-openrouter-image-v1" and "3"
    bool music;  // with "openrouter-music" and 1
  } cases[] = {
      {"null", true, true},
      {"{}", true, true},
      {"[]", false, false},
      {R"({"adapter":"zu-openrouter-image-v1","adapter_behavior":"3"})", true, false},
      {R"({"adapter_behavior":3})", false, false},
      {R"({"adapter_behavior":null,"other":1})", true, true},
      {R"({"adapter_behavior":1})", false, true},
      {R"({"adapter_behavior":"1"})", false, false},
      {R"({"adapter_behavior":2})", false, false},
      {R"({"adapter":"openrouter-music"})", false, true},
      {R"({"adapter":"Zu-openrouter-image-v1"})", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contract_accepts_adapter_behavior(openrouter_json(c.contract), "zu-openrouter-image-v1", three), c.image) << c.contract;
    EXPECT_EQ(contract_accepts_adapter(openrouter_json(c.contract), "openrouter-music"), c.music)
        << c.contract;
  }
  EXPECT_TRUE(contract_accepts_adapter(float_behavior(), "openrouter-music"));
  EXPECT_FALSE(contract_accepts_adapter_behavior(float_behavior(), "openrouter-music", JsonValue(1)));
}

TEST(OpenRouterContracts, ChatRouteTermsAndPolicy) {
  test::CallFolder folder;
  struct Case {
    const char* capability;
    const char* contract;
    const char* error;  // the detail after "m@openrouter is not a <cap> route this adapter serves"; "" for none
  } refused[] = {
      {"agent.turn", "null", ""},
      {"structured.generate", "[]", ""},
      {"structured.generate", R"({"adapter":"openrouter-tool-loop"})", ""},
      {"structured.generate", R"({"adapter_behavior":-1})", ""},
      {"structured.generate", R"({"image_detail":"high"})", ": the contract takes no member image_detail"},
      {"structured.generate", R"({"pictures":"as-is"})", ": pictures is \"unchanged\" or absent"},
      {"structured.generate", R"({"request_policy":3})", ": request_policy is an object"},
      {"structured.generate", R"({"request_policy":{"speed":1}})", ": request_policy takes no member speed"},
      {"structured.generate", R"({"request_policy":{"provider":{"only":[]}}})",
       ": request_policy.provider.only is a non-empty list of distinct provider slugs"},
      {"structured.generate", R"({"request_policy":{"provider":{"only":["a","a"]}}})",
       ": request_policy.provider.only is a non-empty list of distinct provider slugs"},
      {"structured.generate", R"({"request_policy":{"provider":{"only":["OpenAI"]}}})",
       ": request_policy.provider.only is a non-empty list of distinct provider slugs"},
      {"structured.generate", R"({"request_policy":{"provider":{"only":["a//b"]}}})",
       ": request_policy.provider.only is a non-empty list of distinct provider slugs"},
      {"structured.generate", R"({"request_policy":{"provider":{"require_parameters":false}}})",
       ": request_policy.provider.require_parameters must be true"},
      {"structured.generate", R"({"request_policy":{"provider":{"allow_fallbacks":"no"}}})",
       ": request_policy.provider.allow_fallbacks is true or false"},
      {"structured.generate", R"({"request_policy":{"provider":{"sort":"price"}}})",
       ": request_policy.provider takes no member sort"},
      {"structured.generate", R"({"request_policy":{"reasoning":{}}})",
       ": request_policy.reasoning.effort is one of none, minimal, low, medium, high, xhigh, max"},
      {"structured.generate", R"({"request_policy":{"reasoning":{"effort":"high","budget":1}}})",
       ": request_policy.reasoning takes no member budget"},
      {"structured.generate", R"({"request_policy":{"image_detail":"ultra"}})",
       ": request_policy.image_detail is one of auto, low, high, original"},
  };
  for (const Case& c : refused) {
    auto terms = check_openrouter_contract(folder.call(c.capability, "{}", "m", "openrouter", openrouter_json(c.contract)),
                                           "structured.generate", "openrouter-structured", true);
    ASSERT_FALSE(terms) << c.contract;
    EXPECT_EQ(terms.error(), std::string("m@openrouter is not a structured.generate route this adapter serves") + c.error);
  }
  auto floating = check_openrouter_contract(folder.call("structured.generate", "{}", "m", "openrouter", float_behavior()),
                                            "structured.generate", "openrouter-structured", true);
  ASSERT_FALSE(floating);
  EXPECT_EQ(floating.error(), "m@openrouter is not a structured.generate route this adapter serves");
  auto agent = check_openrouter_contract(folder.call("agent.turn", "{}", "m", "openrouter", openrouter_json(R"({"pictures":"unchanged"})")),
                                         "agent.turn", "openrouter-tool-loop", false);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), "m@openrouter is not a agent.turn route this adapter serves: the contract takes no member pictures");

  auto terms = check_openrouter_contract(
      folder.call("structured.generate", "{}", "m", "openrouter",
                  openrouter_json(R"({"adapter_behavior":1,"pictures":"unchanged","request_policy":{"provider":{"allow_fallbacks":false,"only":["openai","google-vertex/eu"],"require_parameters":true},"reasoning":{"effort":"max"},"image_detail":"original"}})")),
      "structured.generate", "openrouter-structured", true);
  ASSERT_TRUE(terms) << terms.error();
  EXPECT_TRUE(terms->pictures_unchanged);
  EXPECT_EQ(compact(terms->policy.provider), R"({"require_parameters":true,"only":["openai","google-vertex/eu"],"allow_fallbacks":false})");
  EXPECT_EQ(terms->policy.effort, "max");
  EXPECT_EQ(terms->policy.image_detail, "original");
}

TEST(OpenRouterContracts, EveryBuiltInRouteIsServed) {
  auto table = core::builtin_route_table();
  ASSERT_TRUE(table) << table.error();
  ProviderHarness harness(false);
  test::CallFolder folder;
  int checked = 0;
  for (const auto& [key, route] : *table) {
    if (route.provider != "openrouter" && route.provider != "openai") continue;
    runtime::CallInput call = folder.call(route.capability, "{}", route.model, route.provider, route.contract);
    call.route = route;
    // An empty request passes the route check and fails the request check: the route is served.
    auto result = harness.call(call);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().find("is not a"), std::string::npos)
        << core::format_route(route) << ": " << result.error().message();
    ++checked;
  }
  EXPECT_EQ(checked, 9);
  EXPECT_FALSE(harness.received(std::chrono::milliseconds(200)));
}

class OpenRouterImage : public ::testing::Test {
 protected:
  ProviderHarness harness_;
  test::CallFolder folder_;
  runtime::CallInput call(std::string_view capability, std::string_view request, std::string_view contract = "null",
                          std::string_view model = " openai/gpt-image-2.5-sunburst ") {
    return folder_.call(capability, request, model, "openrouter", openrouter_json(contract));
  }
};

TEST_F(OpenRouterImage, GenerateRequestAndAnswer) {
  harness_.answer("/api/v1/images", 200, openrouter_image_answer(), {{"x-request-id", "req-1"}});
  auto result = harness_.call(call("image.generate", R"({"prompt":" a cat ","size":"2560x1440","background":"opaque"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->cost, (core::Usd{12346}));
  ASSERT_NE(result->output("image"), nullptr);
  EXPECT_EQ(result->output("image")->media_type, "image/png");
  EXPECT_EQ(*result->output("image")->in_memory(), kOpenRouterPng);
  EXPECT_EQ(result->usage, std::nullopt);

  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("method")->as_text(), "POST");
  EXPECT_EQ(request->find("path")->as_text(), "/api/v1/images");
  EXPECT_EQ(testing::FakeHttp::body(*request),
            R"({"model":"openai/gpt-image-2.5-sunburst","prompt":" a cat ","n":1,"provider":{"allow_fallbacks":false,"options":{"openai":{"moderation":"low"}}},"size":"2560x1440","quality":"max","background":"opaque"})");
  int authorizations = 0;
  for (const JsonValue& h : request->find("headers")->as_list()) {
    if (core::ascii_iequal(h.as_list()[0].as_text(), "authorization")) {
      ++authorizations;
      EXPECT_EQ(h.as_list()[1].as_text(), std::string("Bearer ") + ProviderHarness::kOpenRouterKey);
    } else {
      EXPECT_EQ(h.as_list()[1].as_text().find(ProviderHarness::kOpenRouterKey), std::string::npos);
    }
  }
  EXPECT_EQ(authorizations, 1);
  auto sent = harness_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(600));
  EXPECT_EQ(sent[0].max_response_bytes, 64u * 1024 * 1024);
  ASSERT_TRUE(sent[0].credential);
  EXPECT_EQ(sent[0].credential->header, "authorization");
  EXPECT_EQ(sent[0].credential->prefix, "Bearer ");
  EXPECT_TRUE(sent[0].headers.empty());
}

TEST_F(OpenRouterImage, EditSendsEveryPictureInline) {
  folder_.add("img", "image/png", "PNGBYTES");
  folder_.add("r0", "image/webp", "WEBPBYTES");
  harness_.answer("/api/v1/images", 200, openrouter_image_answer(R"(,"media_type":" IMAGE/PNG ")"));
  auto result = harness_.call(call("image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[{"file":"r0"}]})",
                                   R"({"adapter_behavior":"3"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->output("image")->media_type, "image/png");
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(testing::FakeHttp::body(*request),
            R"({"model":"openai/gpt-image-2.5-sunburst","prompt":"p","n":1,"provider":{"allow_fallbacks":false,"options":{"openai":{"moderation":"low"}}},"quality":"max","background":"auto","input_references":[{"type":"image_url","image_url":{"url":")" +
                data_url("image/png", "PNGBYTES") + R"("}},{"type":"image_url","image_url":{"url":")" +
                data_url("image/webp", "WEBPBYTES") + R"("}}]})");
}

TEST_F(OpenRouterImage, RefusalsSendNothing) {
  folder_.add("pdf", "application/pdf", "%PDF");
  folder_.add("img", "image/png", "PNG");
  std::string fifteen, sixteen;
  for (int i = 0; i < 16; ++i) (i < 15 ? fifteen : sixteen) += std::string(i ? "," : "") + R"({"file":"img"})";
  sixteen = fifteen + R"(,{"file":"img"})";
  struct Case {
    const char* capability;
    std::string request;
    const char* contract;
    std::string error;
  } cases[] = {
      {"image.generate", R"({"prompt":"p"})", R"({"adapter_behavior":3})",
       "openai/gpt-image-2.5-sunburst @openrouter is not a image.generate route this adapter serves"},
      {"image.generate", R"({"prompt":"p"})", "[]", "openai/gpt-image-2.5-sunburst @openrouter is not a image.generate route this adapter serves"},
      {"image.generate", R"({"prompt":"p","seed":1})", "null", "image.generate takes no member seed"},
      {"image.generate", R"({"prompt":"  "})", "null", "an image call needs its prompt as text"},
      {"image.generate", R"({"prompt":"p","mask":{"file":"img"}})", "null", "image.generate takes no member mask"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"mask":{"file":"img"}})", "null",
       "OpenRouter image generation has no masked-edit route"},
      {"image.generate", R"({"prompt":"p","background":"transparent"})", "null",
       "OpenRouter image generation does not support transparent backgrounds"},
      {"image.generate", R"({"prompt":"p","background":"Auto"})", "null", "background must be auto, opaque or transparent"},
      {"image.generate", R"({"prompt":"p","size":"1024x1536"})", "null", "OpenRouter serves no exact size 1024x1536"},
      {"image.generate", R"({"prompt":"p","size":1024})", "null", "size is text"},
      {"image.generate", R"({"prompt":"p","references":[{"file":"img"}]})", "null", "OpenRouter image generation takes no references"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[)" + sixteen + "]}", "null",
       "OpenRouter image edits support at most 16 input images"},
      {"image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[{"file":"pdf"}]})", "null",
       "references[0] is application/pdf, not a picture"},
      {"image.edit", R"({"prompt":"p","image":{"file":"gone"}})", "null", "image has no bytes to send"},
  };
  for (const Case& c : cases) {
    auto result = harness_.call(call(c.capability, c.request, c.contract));
    const auto refused = as<ProviderError::InvalidRequest>(result);
    EXPECT_EQ(refused.message, c.error) << c.request;
  }
  ProviderHarness keyless(false);
  auto result = keyless.call(call("image.generate", R"({"prompt":"p"})"));
  EXPECT_EQ(as<ProviderError::InvalidRequest>(result).message, "OPENROUTER_API_KEY is not set");
  EXPECT_FALSE(harness_.received(std::chrono::milliseconds(200)));
  EXPECT_TRUE(harness_.sent().empty());

  // Sixteen pictures in all go.
  harness_.answer("/api/v1/images", 200, openrouter_image_answer());
  auto sent = harness_.call(call("image.edit", R"({"prompt":"p","image":{"file":"img"},"references":[)" + fifteen + "]}"));
  ASSERT_TRUE(sent) << sent.error().message();
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(openrouter_json(testing::FakeHttp::body(*request)).find("input_references")->as_list().size(), 16u);
}

TEST_F(OpenRouterImage, AnswerMappings) {
  const std::string gif_b64 = core::encode_base64("GIF89a....");
  struct Case {
    std::string body;
    const char* error;  // empty: the answer is read
    std::optional<core::Usd> charge;
  } cases[] = {
      {"not json", "OpenRouter image generation returned invalid JSON (request r-9)", std::nullopt},
      {"[1]", "OpenRouter image generation returned a non-object JSON response (request r-9)", std::nullopt},
      {R"({"usage":{"cost":0.5},"data":[]})", "OpenRouter image generation returned no single image (request r-9)", core::Usd{500000}},
      {R"({"usage":{"cost":0.5,"is_byok":true},"data":[1]})", "OpenRouter image generation returned no single image (request r-9)",
       std::nullopt},
      {openrouter_image_answer("", R"({"cost":0.000001,"cost_details":{"upstream_inference_cost":0.0000001}})"), "", core::Usd{2}},
      {R"({"data":[{"b64_json":"abc"}]})", "OpenRouter image b64_json is not valid base64 (request r-9)", std::nullopt},
      {openrouter_image_answer(R"(,"media_type":"image/png;v=1")"),
       "OpenRouter image media type must be parameter-free PNG, JPEG, or WebP (request r-9)", core::Usd{12346}},
      {openrouter_image_answer(R"(,"media_type":null)"), "OpenRouter image media type must be parameter-free PNG, JPEG, or WebP (request r-9)",
       core::Usd{12346}},
      {R"({"data":[{"b64_json":")" + gif_b64 + R"("}]})",
       "OpenRouter image response omitted media_type and bytes are not PNG, JPEG, or WebP (request r-9)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    harness_.answer("/api/v1/images", 200, c.body, {{"x-request-id", "r-9"}});
    auto result = harness_.call(call("image.generate", R"({"prompt":"p"})"));
    if (*c.error == 0) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->cost, c.charge);
      continue;
    }
    const auto failed = as<ProviderError::Failed>(result);
    EXPECT_EQ(failed.message, c.error);
    EXPECT_TRUE(failed.retryable);
    EXPECT_EQ(failed.cost, c.charge);
  }
}

TEST_F(OpenRouterImage, StatusRowsAndRetryDelays) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    const char* message;
    int kind;  // 0 not sent, 2 failed
    bool retryable;
    std::optional<std::chrono::nanoseconds> delay;
    std::optional<core::Usd> cost = std::nullopt;  // a refusal with an error object costs nothing
  } cases[] = {
      {429, {{"retry-after", "7"}}, "", "OpenRouter image generation was rate limited (HTTP 429); retry-after 7", 0, false,
       std::chrono::seconds(7)},
      {429, {{"retry-after-ms", "1500"}, {"retry-after", "30"}}, "",
       "OpenRouter image generation was rate limited (HTTP 429); retry-after 30", 0, false, std::chrono::milliseconds(1500)},
      {429, {{"retry-after", "1234567"}}, "", "OpenRouter image generation was rate limited (HTTP 429)", 0, false,
       std::chrono::seconds(86400)},
      {503, {}, R"({"error":{"code":"overloaded"}})", "OpenRouter image generation returned HTTP 503: code=overloaded", 0, false,
       std::nullopt},
      {503, {}, "overloaded", "OpenRouter image generation returned HTTP 503", 2, true, std::nullopt},
      {400, {{"x-request-id", "abc"}}, R"({"error":{"message":"bad","type":"invalid_request_error"}})",
       "OpenRouter image generation returned HTTP 400: type=invalid_request_error (request abc)", 2, false, std::nullopt,
       core::Usd{0}},
      {302, {}, "", "OpenRouter image generation was redirected (HTTP 302); check OPENROUTER_BASE_URL", 2, false, std::nullopt},
      {500, {}, "", "OpenRouter image generation returned HTTP 500", 2, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    harness_.answer("/api/v1/images", c.status, c.body, c.headers);
    auto result = harness_.call(call("image.generate", R"({"prompt":"p"})"));
    if (c.kind == 0) {
      const auto not_sent = as<ProviderError::NotSent>(result);
      EXPECT_EQ(not_sent.message, c.message);
      EXPECT_EQ(not_sent.retry_after, c.delay);
    } else {
      const auto failed = as<ProviderError::Failed>(result);
      EXPECT_EQ(failed.message, c.message);
      EXPECT_EQ(failed.retryable, c.retryable);
      EXPECT_EQ(failed.cost, c.cost);
    }
  }
}

TEST_F(OpenRouterImage, TakeOutputChecksThePicture) {
  const runtime::RegistryEntry& entry = harness_.entry("image.generate", "openrouter");
  auto check = [&](std::string_view request, const runtime::ProviderAnswer& answer) {
    return runtime::entry_check_answer(entry, call("image.generate", request), answer);
  };
  EXPECT_EQ(check(R"({"prompt":"p"})", testing::answer_of({})).error(), "the answer has no image");
  EXPECT_TRUE(check(R"({"prompt":"p","size":"auto"})", testing::answer_of({{"image", "image/png", kOpenRouterPng}})));
  EXPECT_EQ(check(R"({"prompt":"p","size":"1024x1024"})", testing::answer_of({{"image", "image/png", kOpenRouterPng}})).error(),
            "the image is 2x2, not 1024x1024");
  EXPECT_EQ(check(R"({"prompt":"p","size":"big"})", testing::answer_of({{"image", "image/png", kOpenRouterPng}})).error(),
            "size must be auto or WIDTHxHEIGHT");
}

class OpenRouterChat : public ::testing::Test {
 protected:
  ProviderHarness harness_;
  test::CallFolder folder_;
  runtime::CallInput call(std::string_view capability, std::string_view request, std::string_view contract = "null",
                          std::string_view model = " openai/gpt-5.6-sol ") {
    return folder_.call(capability, request, model, "openrouter", openrouter_json(contract));
  }
  static std::string choice(std::string_view message, std::string_view usage = R"({"cost":0.25})") {
    return R"({"usage":)" + std::string(usage) + R"(,"choices":[{"message":)" + std::string(message) + "}]}";
  }
};

constexpr std::string_view kStructured =
    R"({"prompt":"plan","schema":{"type":"object","properties":{"a":{"type":"integer"}}},"max_tokens":5.0})";

TEST_F(OpenRouterChat, StructuredRequestAnswerAndTimeouts) {
  harness_.answer("/api/v1/chat/completions", 200, choice(R"({"content":"{\"a\":3}"})"));
  auto result = harness_.call(
      call("structured.generate", kStructured,
           R"({"adapter":"openrouter-structured","request_policy":{"reasoning":{"effort":"low"},"provider":{"only":["openai"]}}})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(compact(result->data), R"({"json":{"a":3}})");
  EXPECT_EQ(result->cost, (core::Usd{250000}));
  EXPECT_EQ(result->usage, std::nullopt);
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("path")->as_text(), "/api/v1/chat/completions");
  EXPECT_EQ(testing::FakeHttp::body(*request),
            R"({"model":"openai/gpt-5.6-sol","messages":[{"role":"user","content":"plan"}],"response_format":{"type":"json_schema","json_schema":{"name":"answer","strict":true,"schema":{"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],"additionalProperties":false}}},"provider":{"require_parameters":true,"only":["openai"]},"reasoning":{"effort":"low"},"max_tokens":5})");
  EXPECT_TRUE(harness_.entry("structured.generate", "openrouter").call_adapter()->check_answer(call("structured.generate", kStructured), *result));
  auto wrong = runtime::new_provider_answer(openrouter_json(R"({"json":{"a":"x"}})"), std::nullopt);
  EXPECT_FALSE(harness_.entry("structured.generate", "openrouter").call_adapter()->check_answer(call("structured.generate", kStructured), wrong));

  for (const char* model : {"openai/gpt-6-astra", " openai/gpt-6-astra ", "openai/gpt-6-astra-mini", "openai/gpt-6-astr"}) {
    harness_.answer("/api/v1/chat/completions", 200, choice(R"({"content":"{\"a\":1}"})"));
    ASSERT_TRUE(harness_.call(call("structured.generate", kStructured, "null", model)));
    harness_.received();
  }
  auto sent = harness_.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(1800));
  EXPECT_EQ(sent[0].max_response_bytes, 16u * 1024 * 1024);
  EXPECT_EQ(sent[1].timeout, std::chrono::seconds(900));
  EXPECT_EQ(sent[2].timeout, std::chrono::seconds(900));
  EXPECT_EQ(sent[3].timeout, std::chrono::seconds(1800));
  EXPECT_EQ(sent[4].timeout, std::chrono::seconds(1800));
}

TEST_F(OpenRouterChat, StructuredFailuresKeepTheCost) {
  struct Case {
    std::string body;
    const char* message;
    std::optional<core::Usd> cost;
  } cases[] = {
      {choice(R"({"content":"{"})"), "OpenRouter structured generation returned invalid JSON content", core::Usd{250000}},
      {choice(R"({"content":" "})"), "OpenRouter structured generation returned empty content", core::Usd{250000}},
      {R"({"usage":{"cost":0.1},"choices":[]})", "OpenRouter structured generation returned no message", core::Usd{100000}},
      {R"({"choices":[{"text":"x"}]})", "OpenRouter structured generation returned no message", std::nullopt},
      {"{", "OpenRouter structured generation returned invalid JSON", std::nullopt},
  };
  for (const Case& c : cases) {
    harness_.answer("/api/v1/chat/completions", 200, c.body);
    const auto failed = as<ProviderError::Failed>(harness_.call(call("structured.generate", kStructured)));
    EXPECT_EQ(failed.message, c.message);
    EXPECT_TRUE(failed.retryable);
    EXPECT_EQ(failed.cost, c.cost);
  }
}

TEST_F(OpenRouterChat, AnswerCapAtSixteenMebibytes) {
  const std::string head = choice(R"({"content":"{\"a\":1}"})");
  const std::size_t cap = 16u * 1024 * 1024;
  harness_.answer("/api/v1/chat/completions", 200, head + std::string(cap - head.size(), ' '));
  EXPECT_TRUE(harness_.call(call("structured.generate", kStructured)));
  harness_.answer("/api/v1/chat/completions", 200, head + std::string(cap - head.size() + 1, ' '), {}, "chunked");
  const auto failed = as<ProviderError::Failed>(harness_.call(call("structured.generate", kStructured)));
  EXPECT_NE(failed.message.find("OpenRouter structured generation failed: "), std::string::npos) << failed.message;
  EXPECT_TRUE(failed.retryable);
}

TEST_F(OpenRouterChat, AgentTurnRequestAndAnswer) {
  folder_.add("pic", "image/png", "PIC");
  harness_.answer("/api/v1/chat/completions", 200,
                  choice(R"({"content":"ok","tool_calls":[{"id":"t1","type":"function","function":{"name":"look","arguments":"{\"q\":\"x\"}"}}]})",
                         R"({"cost":0.001,"is_byok":true})"));
  auto result = harness_.call(call(
      "agent.turn",
      R"({"system":"sys","tools":[],"tool_choice":"auto","messages":[{"role":"user","content":"hi","images":[{"file":"pic"}]}],"max_tokens":64})",
      R"({"adapter":"openrouter-tool-loop","adapter_behavior":1,"request_policy":{"image_detail":"high"}})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(compact(result->data), R"({"text":"ok","tool_calls":[{"id":"t1","name":"look","arguments":{"q":"x"}}]})");
  EXPECT_EQ(result->cost, std::nullopt);
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(testing::FakeHttp::body(*request),
            R"({"model":"openai/gpt-5.6-sol","messages":[{"role":"system","content":"sys"},{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":")" +
                data_url("image/png", "PIC") +
                R"(","detail":"high"}}]}],"tools":[],"tool_choice":"auto","provider":{"require_parameters":true},"max_tokens":64})");
  EXPECT_EQ(harness_.sent().back().timeout, std::chrono::seconds(600));

  harness_.answer("/api/v1/chat/completions", 200, choice(R"({"tool_calls":{}})"));
  const auto failed = as<ProviderError::Failed>(
      harness_.call(call("agent.turn", R"({"system":"","tools":[],"tool_choice":"required","messages":[]})")));
  EXPECT_EQ(failed.message, "OpenRouter tool loop returned malformed tool calls");
  EXPECT_EQ(failed.cost, (core::Usd{250000}));
  request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(openrouter_json(testing::FakeHttp::body(*request)).find("max_tokens"), nullptr);

  const auto refused = as<ProviderError::InvalidRequest>(
      harness_.call(call("agent.turn", R"({"system":"","tools":[],"tool_choice":"auto","messages":[]})", R"({"pictures":"unchanged"})")));
  EXPECT_EQ(refused.message,
            "openai/gpt-5.6-sol @openrouter is not a agent.turn route this adapter serves: the contract takes no member pictures");
}

TEST_F(OpenRouterChat, KeysNeverReachAMessage) {
  const std::string key = ProviderHarness::kOpenRouterKey;
  harness_.answer("/api/v1/chat/completions", 401,
                  R"({"error":{"message":"bad key )" + key + R"(","type":")" + key + R"(","code":"invalid_key"}})",
                  {{"x-request-id", key}});
  const auto failed = as<ProviderError::Failed>(harness_.call(call("structured.generate", kStructured)));
  EXPECT_EQ(failed.message.find(key), std::string::npos) << failed.message;
  EXPECT_EQ(failed.message.find("sk-or"), std::string::npos) << failed.message;
  EXPECT_EQ(failed.message, "OpenRouter structured generation returned HTTP 401: code=invalid_key (request [redacted])");

  // A model name holding the key.
  const auto refused = as<ProviderError::InvalidRequest>(
      harness_.call(call("structured.generate", R"({"prompt":" "})", "[]", key)));
  EXPECT_EQ(refused.message.find(key), std::string::npos) << refused.message;
  EXPECT_LE(refused.message.size(), 500u);

  harness_.answer("/api/v1/chat/completions", 200,
                  "data: {\"type\":\"error\",\"error\":{\"code\":\"" + key + "\",\"type\":\"server_error\"}}\n\n",
                  {{"content-type", "text/event-stream"}}, "chunked");
  const auto stream = as<ProviderError::Failed>(harness_.call(call("music.generate", R"({"prompt":"song"})")));
  EXPECT_EQ(stream.message, "OpenRouter music stream reported an error: type=server_error");
}

std::string audio_event(std::string_view data, std::string_view extra = "") {
  return R"({"choices":[{"delta":{"audio":{"data":")" + std::string(data) + "\"" + std::string(extra) + "}}}]}";
}

const std::string kMp3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + std::string(40, '\x55');

TEST_F(OpenRouterChat, MusicRequestAndStreamedAnswer) {
  const std::string b64 = core::encode_base64(kMp3);
  const std::string first = b64.substr(0, 5), second = b64.substr(5);
  const std::string body = ": keep-alive\r\ndata: " + audio_event(first, R"(,"format":"mp3")") + "\r\n\r\n" +
                           "data: " + audio_event(second, R"(,"media_type":"audio/mpeg")") + "\n\n" +
                           "data: {\"usage\":{\"cost\":0.02}}\n\ndata: [DONE]\n\n";
  harness_.answer("/api/v1/chat/completions", 200, body, {{"Content-Type", "text/event-stream; charset=utf-8"}}, "chunked");
  auto result = harness_.call(call("music.generate", R"({"prompt":" a song "})", R"({"adapter_behavior":1.0})"));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_NE(result->output("audio"), nullptr);
  EXPECT_EQ(result->output("audio")->media_type, "audio/mpeg");
  EXPECT_EQ(*result->output("audio")->in_memory(), kMp3);
  EXPECT_EQ(result->cost, (core::Usd{20000}));
  auto request = harness_.received();
  ASSERT_TRUE(request);
  EXPECT_EQ(testing::FakeHttp::body(*request),
            R"({"model":"openai/gpt-5.6-sol","messages":[{"role":"user","content":" a song "}],"modalities":["text","audio"],"audio":{"format":"mp3"},"stream":true})");
  EXPECT_EQ(testing::FakeHttp::header(*request, "accept"), std::nullopt);
  auto sent = harness_.sent();
  EXPECT_EQ(sent.back().timeout, std::chrono::seconds(900));
  EXPECT_EQ(sent.back().max_response_bytes, 128u * 1024 * 1024);

  const runtime::CallAdapter* adapter = harness_.entry("music.generate", "openrouter").call_adapter();
  EXPECT_TRUE(adapter->check_answer(call("music.generate", "{}"), *result));
  EXPECT_EQ(adapter->check_answer(call("music.generate", "{}"), testing::answer_of({})).error(), "the answer has no audio");
  EXPECT_EQ(adapter->check_answer(call("music.generate", "{}"), testing::answer_of({{"audio", "audio/mpeg", "RIFF...."}})).error(),
            "audio bytes do not match declared media type audio/mpeg");
}

TEST(MusicReader, AnswerForms) {
  const std::string b64 = core::encode_base64(kMp3);
  const TextFilters filters = testing::test_filters();
  const HttpHeaders json_type = {{"content-type", "application/json"}};
  struct Case {
    std::string body;
    const char* error;  // nullptr: the audio comes back
    std::optional<core::Usd> cost;
  } cases[] = {
      {R"({"usage":{"cost":1},"choices":[{"message":{"content":[{"type":"output_audio","audio":{"data":"data:audio/mp3;base64,)" + b64 +
           R"("}}]}}]})",
       nullptr, core::Usd{1000000}},
      {R"({"output":[{"content":[{"type":"audio","data":")" + b64 + R"(","mime_type":"mp3"}]}]})", nullptr, std::nullopt},
      {R"({"steps":[{"type":"model_output","content":[{"type":"input_audio","data":")" + b64 + R"("}]}]})", nullptr, std::nullopt},
      {R"({"output_audio":{"data":")" + b64 + R"(","content_type":"audio/mpeg"}})", nullptr, std::nullopt},
      {"data: " + audio_event(b64) + "\n", nullptr, std::nullopt},
      {"   \n\t", "OpenRouter music generation returned an empty response", std::nullopt},
      {"data: [DONE]\n", "OpenRouter music stream contained no events", std::nullopt},
      {"  data: " + audio_event(b64) + "\n", "OpenRouter music stream contained no events", std::nullopt},
      {"data: {\"usage\":{\"cost\":0.5}}\ndata: {bad\n", "OpenRouter music stream contained invalid JSON", core::Usd{500000}},
      {"data: [1]\n", "OpenRouter music stream contained a non-object event", std::nullopt},
      {"data: {\"error\":\"text only\"}\ndata: " + audio_event(b64) + "\n", nullptr, std::nullopt},
      {"data: {\"type\":\"error\"}\n", "OpenRouter music stream reported an error", std::nullopt},
      {"data: " + audio_event(b64, R"(,"format":"mp3")") + "\ndata: " + audio_event("", R"(,"media_type":"audio/mpeg")") + "\n",
       nullptr, std::nullopt},
      {"data: " + audio_event(b64, R"(,"format":"wav")") + "\n", "OpenRouter music generation: requested mp3 but received audio/wav",
       std::nullopt},
      {"data: " + audio_event(b64, R"(,"format":"wav","media_type":"mp3")") + "\n",
       "OpenRouter music generation declared conflicting media types: audio/mpeg, audio/wav", std::nullopt},
      {"data: " + audio_event(b64, R"(,"format":"text/plain")") + "\n",
       "OpenRouter music generation: expected audio media type, received text/plain", std::nullopt},
      {"data: " + audio_event(b64, R"(,"format":"Bad Type!")") + "\n", "OpenRouter music generation: expected audio media type",
       std::nullopt},
      {R"({"choices":[]})", "OpenRouter music generation returned no audio data", std::nullopt},
      {"data: " + audio_event("QUJD=") + "\n", "OpenRouter music audio data is not valid base64", std::nullopt},
      {"[]", "OpenRouter music generation returned a non-object JSON response", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto read = read_music_answer(json_type, c.body, filters);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->bytes, kMp3);
      EXPECT_EQ(read->cost, c.cost);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_EQ(read.error().cost, c.cost);
    }
  }
  // Audio split anywhere joins before it is decoded.
  std::string stream;
  for (std::size_t i = 0; i < b64.size(); i += 3) stream += "data: " + audio_event(b64.substr(i, 3)) + "\r\n";
  auto joined = read_music_answer({}, stream, filters);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->bytes, kMp3);
}

TEST(OpenRouterStandIn, AnswersAreJudgedByTheAdaptersWithoutKeysOrNetwork) {
  auto registry = stand_in_registry(ProviderKeys{});
  test::CallFolder folder;
  const runtime::RegistryEntry* image = registry->get("image.generate", "openrouter");
  ASSERT_NE(image, nullptr);
  auto call = folder.call("image.generate", R"({"prompt":"p","size":"1024x1024"})", "m", "openrouter");
  EXPECT_EQ(runtime::entry_check_answer(*image, call, testing::answer_of({{"image", "image/png", kOpenRouterPng}})).error(),
            "the image is 2x2, not 1024x1024");
  const runtime::RegistryEntry* music = registry->get("music.generate", "openrouter");
  ASSERT_NE(music, nullptr);
  EXPECT_TRUE(runtime::entry_check_answer(*music, folder.call("music.generate", "{}"), testing::answer_of({{"audio", "audio/mpeg", kMp3}})));
  const runtime::RegistryEntry* structured = registry->get("structured.generate", "openrouter");
  EXPECT_EQ(runtime::entry_check_answer(*structured, folder.call("structured.generate", R"({"prompt":"p","schema":{}})"),
                                        testing::answer_of({}))
                .error(),
            "the answer holds no json value");
}

}  // namespace
}  // namespace zu::providers

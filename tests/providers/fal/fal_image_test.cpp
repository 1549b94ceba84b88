// The fal image and background adapters through the registry, against the fake on 127.0.0.1: the
// bodies, the refusals that send nothing, the shapes of answers with their charges, the time budget
// on the provider clock and the output checks.

#include <gtest/gtest.h>

#include <thread>

#include "../checks/test_png.hpp"
#include "core/text/base64.hpp"
#include "fal_test_support.hpp"
#include "providers/fal/fal_background.hpp"
#include "providers/fal/fal_image.hpp"
#include "providers/setup/build_registry.hpp"

namespace zu::providers {
namespace {

using namespace fal_test;
using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::MediaHarness;

runtime::CallAdapter& fal_image_adapter(MediaHarness& h, std::string_view capability) {
  return *h.registry(kFal).get(capability, "fal")->call_adapter();
}

runtime::CallInput image_call(std::string_view capability, std::string_view request, std::string_view model = "fal-ai/gpt-image") {
  runtime::CallInput call = testing::call_input(capability, request, model, "fal");
  call.route.contract = core::parse_json(R"({"adapter":"zu-fal-image-v1","adapter_behavior":"1"})").value();
  return call;
}

core::JsonObject answer_route(const std::string& body) {
  core::JsonObject route;
  route.insert_or_assign("body", body);
  return route;
}

std::string inline_png_entry(const std::string& png, std::string_view extra = "") {
  return R"({"url":"data:image/png;base64,)" + core::encode_base64(png) + R"(","content_type":"image/png")" +
         std::string(extra) + "}";
}

TEST(FalRegistration, FourEntriesAndOneImageAdapterBehindBothImageCapabilities) {
  MediaHarness h({});
  const ProviderRegistry& registry = h.registry(kFal);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : registry.entries()) keys.push_back(key.capability + "@" + key.provider);
  EXPECT_EQ(keys, (std::vector<std::string>{"image.generate@fal", "image.edit@fal", "video.generate@fal", "background.remove@fal"}));
  auto* generate = dynamic_cast<WrappedCallAdapter*>(registry.get("image.generate", "fal")->call_adapter());
  auto* edit = dynamic_cast<WrappedCallAdapter*>(registry.get("image.edit", "fal")->call_adapter());
  ASSERT_TRUE(generate && edit);
  EXPECT_EQ(generate->inner().get(), edit->inner().get());
  EXPECT_NE(registry.get("video.generate", "fal")->job_adapter(), nullptr);

  // Without a key every entry says so, and nothing is sent.
  auto image = testing::run_operation(fal_image_adapter(h, "image.generate").call(image_call("image.generate", R"({"prompt":"p"})")));
  EXPECT_EQ(image.error().message(), "FAL_KEY is not set");
  runtime::CallInput video = testing::call_input("video.generate", R"({"prompt":"p"})", "m", "fal");
  auto submitted = testing::run_operation(registry.get("video.generate", "fal")->job_adapter()->submit(video));
  EXPECT_EQ(submitted.error().message(), "FAL_KEY is not set");
  EXPECT_TRUE(h.api().seen("request").empty());
}

TEST(FalImage, AGenerationOnTheWireAndItsAnswer) {
  MediaHarness h({{3, kKey}});
  const std::string png = test::make_png(8, 8, false);
  ASSERT_TRUE(h.api().route("/run/fal-ai/gpt-image/text-to-image",
                            answer_route(R"({"data":{"images":[)" + inline_png_entry(png) + R"(]},"usage":{"cost":0.04}})")));
  runtime::CallInput call = image_call("image.generate", R"({"prompt":" a cat ","size":"auto","background":null})", "//fal-ai/gpt-image//");
  auto answer = testing::run_operation(fal_image_adapter(h, "image.generate").call(call));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->cost, core::Usd{40'000});
  EXPECT_EQ(answer->output("image")->media_type, "image/png");
  EXPECT_EQ(*answer->output("image")->in_memory(), png);
  EXPECT_TRUE(fal_image_adapter(h, "image.generate").check_answer(call, *answer).has_value());

  auto request = h.api().next("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("method")->as_text(), "POST");
  EXPECT_EQ(request->find("target")->as_text(), "/run/fal-ai/gpt-image/text-to-image");
  EXPECT_EQ(FakeHttp::body(*request),
            R"({"prompt":" a cat ","num_images":1,"image_size":"auto","quality":"max","background":"auto","output_format":"png"})");
  EXPECT_EQ(FakeHttp::header(*request, "authorization"), "Key " + kKey);
  EXPECT_EQ(FakeHttp::header(*request, "content-type"), "application/json");
}

TEST(FalImage, BodiesOfSizesReferencesAndMasks) {
  MediaHarness h({{3, kKey}});
  FalClients clients = fal_clients(h.setup(), kMediaHost);
  CallFiles files;
  const auto image = files.add(1, "image/png", "IMG");
  const auto mask = files.add(2, "image/png", "MSK");
  const auto reference = files.add(3, "image/jpeg", "REF");
  auto body = [&](runtime::CallInput call) {
    auto b = fal_image_body(call, clients);
    return b ? core::compact_json(*b) : b.error();
  };
  EXPECT_EQ(body(image_call("image.generate", R"({"prompt":"p","size":"1024x1536"})")),
            R"({"prompt":"p","num_images":1,"image_size":{"width":1024,"height":1536},"quality":"max","background":"auto","output_format":"png"})");
  EXPECT_EQ(body(image_call("image.generate", R"({"prompt":"p","references":[],"background":"transparent"})")),
            R"({"prompt":"p","num_images":1,"quality":"max","background":"transparent","output_format":"png"})");

  std::string refs;
  for (int i = 0; i < 15; ++i) refs.append(i ? "," : "").append(marker(reference));
  runtime::CallInput edit = with_files(
      image_call("image.edit", R"({"prompt":"p","image":)" + marker(image) + R"(,"mask":null,"references":[)" + refs + "]}"),
      {image, reference});
  auto edited = fal_image_body(edit, clients);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  const auto& urls = edited->find("image_urls")->as_list();
  ASSERT_EQ(urls.size(), 16u);
  EXPECT_EQ(urls[0].as_text(), "data:image/png;base64,SU1H");
  EXPECT_EQ(urls[15].as_text(), "data:image/jpeg;base64,UkVG");
  EXPECT_EQ(edited->find("mask_url"), nullptr);

  runtime::CallInput masked =
      with_files(image_call("image.edit", R"({"prompt":"p","image":)" + marker(image) + R"(,"mask":)" + marker(mask) + "}"), {image, mask});
  EXPECT_EQ(body(masked),
            R"({"prompt":"p","num_images":1,"quality":"max","background":"auto","output_format":"png","image_urls":["data:image/png;base64,SU1H"],"mask_url":"data:image/png;base64,TVNL"})");
}

TEST(FalImage, RefusalsSendNothing) {
  MediaHarness h({{3, kKey}});
  CallFiles files;
  const auto image = files.add(1, "image/png", "IMG");
  const auto pdf = files.add(2, "application/pdf", "%PDF");
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.append(i ? "," : "").append(marker(image));
  const std::string prompt(32000, 'p');
  struct Case {
    std::string capability;
    std::string request;
    std::string message;
  } cases[] = {
      {"image.generate", R"({"prompt":")" + prompt + R"("})", ""},
      {"image.generate", R"({"prompt":")" + prompt + R"(q"})", "the prompt is longer than 32000 characters"},
      {"image.generate", R"({"prompt":"  "})", "an image call needs its prompt as text"},
      {"image.generate", R"({"prompt":"p","background":"Opaque"})", "background must be auto, opaque or transparent"},
      {"image.generate", R"({"prompt":"p","references":[)" + marker(image) + "]}", "fal image generation takes no references"},
      {"image.generate", R"({"prompt":"p","size":"AUTO"})", "fal image size must be auto or WIDTHxHEIGHT"},
      {"image.generate", R"({"prompt":"p","size":"1024X1024"})", "fal image size must be auto or WIDTHxHEIGHT"},
      {"image.generate", R"({"prompt":"p","size":"1000x1000"})", "fal image size edges must be multiples of 16"},
      {"image.generate", R"({"prompt":"p","quality":"low"})", "image.generate takes no member quality"},
      {"image.edit", R"({"prompt":"p","image":)" + marker(image) + R"(,"references":[)" + sixteen + "]}",
       "fal image edits support at most 16 input references"},
      {"image.edit", R"({"prompt":"p","image":)" + marker(pdf) + "}", "image is application/pdf, not a picture"},
      {"image.edit", R"({"prompt":"p","image":)" + marker(image) + R"(,"mask":)" + marker(pdf) + "}", "mask is application/pdf, not a picture"},
      {"image.edit", R"({"prompt":"p","image":{"file":")" + std::string(64, 'f') + R"("}})", "image has no bytes to send"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    runtime::CallInput call = with_files(image_call(c.capability, c.request), {image, pdf});
    auto r = testing::run_operation(fal_image_adapter(h, c.capability).call(call));
    ASSERT_FALSE(r.has_value());
    if (c.message.empty()) {
      ++sent;
      continue;
    }
    EXPECT_EQ(r.error().message(), c.message) << c.request.substr(0, 80);
    EXPECT_EQ(kind_of(r.error()), Kind::Refused);
  }
  runtime::CallInput foreign = image_call("image.edit", R"({"prompt":"p"})");
  foreign.route.contract = core::parse_json(R"({"adapter":"fal-run-birefnet"})").value();
  EXPECT_EQ(testing::run_operation(fal_image_adapter(h, "image.edit").call(foreign)).error().message(),
            "fal-ai/gpt-image@fal is not a image.edit route this adapter serves");
  EXPECT_EQ(h.api().seen("request").size(), sent);
}

TEST(FalImage, AnswerShapesAndTheirCharges) {
  MediaHarness h({{3, kKey}});
  const std::string png = test::make_png(8, 8, false);
  const std::string entry = inline_png_entry(png);
  struct Case {
    std::string body;
    std::string message;  // empty: an answer
    std::optional<core::Usd> cost;
  } cases[] = {
      {R"({"data":[1],"images":[)" + entry + "]}", "", std::nullopt},
      {R"({"images":[)" + entry + R"(],"usage":{"cost":"0.04"}})", "", std::nullopt},
      {R"({"images":[)" + entry + "," + entry + R"(],"usage":{"cost":0.04}})", "fal image generation returned no single image", core::Usd{40'000}},
      {R"({"images":)" + entry + "}", "fal image generation returned no single image", std::nullopt},
      {R"({"usage":{"cost":0.04}})", "fal image generation returned no single image", core::Usd{40'000}},
      {R"({"images":[{"url":"data:image/png;base64,!!"}],"usage":{"cost":0}})", "fal output image data is not strict base64", core::Usd{0}},
      {"[1]", "fal image generation returned a non-object JSON response", std::nullopt},
      {"{", "fal image generation returned invalid JSON", std::nullopt},
  };
  runtime::CallInput call = image_call("image.generate", R"({"prompt":"p"})");
  for (const Case& c : cases) {
    ASSERT_TRUE(h.api().route("/run/fal-ai/gpt-image/text-to-image", answer_route(c.body)));
    auto r = testing::run_operation(fal_image_adapter(h, "image.generate").call(call));
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body.substr(0, 60) << ": " << r.error().message();
      EXPECT_EQ(r->cost, c.cost);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 60);
    EXPECT_EQ(r.error().message(), c.message);
    ASSERT_EQ(kind_of(r.error()), Kind::Failed);
    EXPECT_TRUE(failed_of(r.error()).retryable);
    EXPECT_EQ(failed_of(r.error()).cost, c.cost) << c.body.substr(0, 60);
  }
}

TEST(FalImage, TheDownloadGetsWhatIsLeftOfTheBudget) {
  MediaHarness h({{3, kKey}});
  auto clock = std::make_shared<testing::ManualClock>();
  h.setup().clock = clock;
  core::JsonObject route = answer_route(R"({"images":[{"url":"https://v3.fal-media.test/late.png"}]})");
  route.insert_or_assign("hold", "answer");
  ASSERT_TRUE(h.api().route("/run/fal-ai/gpt-image/text-to-image", route));
  runtime::CallInput call = image_call("image.generate", R"({"prompt":"p"})");
  std::optional<runtime::ExchangeResult> result;
  std::thread runner([&] { result = testing::run_operation(fal_image_adapter(h, "image.generate").call(call)); });
  ASSERT_TRUE(h.api().next("held"));
  clock->advance(601s);
  ASSERT_TRUE(h.api().release("answer"));
  runner.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message(), "fal output image download was not sent: the deadline has passed");
  EXPECT_TRUE(h.media().seen("request").empty());
}

TEST(FalImage, OutputCheck) {
  MediaHarness h({{3, kKey}});
  const std::string rgb = test::make_png(16, 16, false);
  struct Case {
    std::string request;
    runtime::ProviderAnswer answer;
    std::string expected;
  } cases[] = {
      {R"({"prompt":"p","size":"16x16"})", testing::answer_of({{"image", "image/png", rgb}}), "ok"},
      {R"({"prompt":"p","size":"32x16"})", testing::answer_of({{"image", "image/png", rgb}}), "the image is 16x16, not 32x16"},
      {R"({"prompt":"p","size":"huge"})", testing::answer_of({{"image", "image/png", rgb}}), "ok"},
      {R"({"prompt":"p","background":"transparent"})", testing::answer_of({{"image", "image/png", rgb}}),
       "the picture asked for as transparent has no alpha channel"},
      {R"({"prompt":"p"})", testing::answer_of({{"image", "image/jpeg", rgb}}), "the answer is image/jpeg, not image/png"},
      {R"({"prompt":"p"})", testing::answer_of({}), "the answer carries no image"},
  };
  for (const Case& c : cases) {
    auto r = fal_image_adapter(h, "image.generate").check_answer(image_call("image.generate", c.request), c.answer);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.request;
  }
}

runtime::CallInput background_call(std::string_view request) {
  runtime::CallInput call = testing::call_input("background.remove", request, "/fal-ai/birefnet/v2/", "fal");
  call.route.contract = core::parse_json(R"({"adapter":"fal-run-birefnet"})").value();
  return call;
}

TEST(FalBackground, TheRequestAndWhereItsPictureIsRead) {
  MediaHarness h({{3, kKey}});
  CallFiles files;
  const auto image = files.add(1, "image/png", "IMG");
  const std::string png = test::make_png(4, 4, true, 0);
  const std::string entry = inline_png_entry(png);
  runtime::CallInput call = with_files(background_call(R"({"image":)" + marker(image) + "}"), {image});
  runtime::CallAdapter& remover = fal_image_adapter(h, "background.remove");
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"data":{"image":)" + entry + "}}", "ok"},
      {R"({"image":)" + entry + "}", "ok"},
      {R"({"image":[)" + entry + "]}", "fal background removal returned no image"},
      {R"({"image":{"url":"data:image/jpeg;base64,/9j/"}})", "fal image media type must be PNG, WebP, or GIF"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(h.api().route("/run/fal-ai/birefnet/v2", answer_route(c.body)));
    auto r = testing::run_operation(remover.call(call));
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.body.substr(0, 50);
  }
  auto request = h.api().next("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("target")->as_text(), "/run/fal-ai/birefnet/v2");
  EXPECT_EQ(FakeHttp::body(*request),
            R"x({"image_url":"data:image/png;base64,SU1H","model":"General Use (Light)","operating_resolution":"1024x1024","output_mask":false,"refine_foreground":true,"output_format":"png","mask_only":false,"sync_mode":true})x");
  EXPECT_EQ(FakeHttp::header(*request, "authorization"), "Key " + kKey);

  // A WebP passes the take-in, then the check wants a PNG.
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  ASSERT_TRUE(h.api().route("/run/fal-ai/birefnet/v2",
                            answer_route(R"({"image":{"url":"data:image/webp;base64,)" + core::encode_base64(webp) +
                                         R"(","content_type":"image/webp"},"usage":{"cost":0.01}})")));
  auto answer = testing::run_operation(remover.call(call));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->cost, core::Usd{10'000});
  EXPECT_EQ(remover.check_answer(call, *answer).error(), "the answer is image/webp, not image/png");
  EXPECT_EQ(remover.check_answer(call, testing::answer_of({})).error(), "the answer carries no image");
  EXPECT_TRUE(remover.check_answer(call, testing::answer_of({{"image", "image/png", png}})).has_value());

  // A picture that fails after fal reported its cost is charged that cost.
  ASSERT_TRUE(h.api().route("/run/fal-ai/birefnet/v2",
                            answer_route(R"({"image":{"url":"https://elsewhere.test/x.png"},"usage":{"cost":0.02}})")));
  auto charged = testing::run_operation(remover.call(call));
  ASSERT_FALSE(charged.has_value());
  EXPECT_EQ(charged.error().message(), "fal hosted output must use HTTPS on fal-media.test without userinfo or a custom port");
  EXPECT_EQ(failed_of(charged.error()).cost, core::Usd{20'000});

  // Another adapter's route sends nothing.
  runtime::CallInput queue_route = call;
  queue_route.route.contract = core::parse_json(R"({"adapter":"fal-queue"})").value();
  const std::size_t before = h.api().seen("request").size();
  EXPECT_EQ(testing::run_operation(remover.call(queue_route)).error().message(),
            "/fal-ai/birefnet/v2/@fal is not a background.remove route this adapter serves");
  EXPECT_EQ(h.api().seen("request").size(), before);
}

}  // namespace
}  // namespace zu::providers

// The take-in of a fal output picture: inline data URLs, the media host's addresses, and downloads
// from the TLS fake (the ".test" names sent to it, verification on).

#include <gtest/gtest.h>

#include "../checks/test_png.hpp"
#include "core/text/base64.hpp"
#include "providers/fal/fal_output.hpp"
#include "media_harness.hpp"

namespace zu::providers {
namespace {

using testing::FakeHttp;
using testing::MediaHarness;
using namespace std::chrono_literals;

constexpr std::string_view kHost = "fal-media.test";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 not really a jpeg";
const std::string kGif = "GIF89a and the rest";

std::string data_of(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + core::encode_base64(bytes);
}

core::JsonValue entry(core::JsonObject members) { return core::JsonValue(std::move(members)); }

// "ok <type>" or the failure's text.
std::string take(MediaHarness& h, const core::JsonValue& e, const FalOutputLimits& limits = kFalImageLimits,
                 std::chrono::nanoseconds left = 600s) {
  ProviderClient client = provider_client(h.setup(), provider_slot("fal"));
  auto picture = testing::run_operation(take_fal_output_picture(e, limits, client, kHost, left));
  return picture ? "ok " + picture->media_type : picture.error();
}

TEST(FalOutputPicture, InlineDataUrls) {
  MediaHarness h({{3, "fal-key-1"}});
  const std::string png = test::make_png(4, 3, false);
  struct Case {
    core::JsonObject members;
    const FalOutputLimits* limits;
    std::string expected;
  } cases[] = {
      {{{"url", data_of("image/png", png)}, {"content_type", "image/png; charset=binary"}}, &kFalImageLimits, "ok image/png"},
      {{{"url", data_of("IMAGE/JPG", kJpeg)}, {"content_type", "image/jpg"}}, &kFalImageLimits, "ok image/jpeg"},
      {{{"url", data_of("image/png", png)}, {"content_type", "application/octet-stream"}}, &kFalImageLimits,
       "fal image media type must be PNG, JPEG, or WebP"},
      {{{"url", data_of("image/png", png)}, {"content_type", 5}}, &kFalImageLimits, "fal image media type must be PNG, JPEG, or WebP"},
      {{{"url", data_of("image/png", png)}, {"content_type", "image/webp"}}, &kFalImageLimits,
       "fal data URI media type does not match response metadata"},
      {{{"url", "data:image/png;base64,iVBO\nRw0KGgo="}}, &kFalImageLimits, "fal output image data is not strict base64"},
      {{{"url", "data:image/png;base64,iVBORw0KGgo"}}, &kFalImageLimits, "fal output image data is not strict base64"},
      {{{"url", data_of("image/png", kJpeg)}}, &kFalImageLimits, "fal output image is image/jpeg, not the image/png it was declared as"},
      {{{"url", data_of("image/gif", kGif)}}, &kFalImageLimits, "fal image media type must be PNG, JPEG, or WebP"},
      {{{"url", data_of("image/gif", kGif)}}, &kFalBackgroundLimits, "ok image/gif"},
      {{{"url", data_of("image/jpeg", kJpeg)}}, &kFalBackgroundLimits, "fal image media type must be PNG, WebP, or GIF"},
      {{{"url", data_of("image/png", "not a picture")}}, &kFalBackgroundLimits, "fal output image is not a PNG, JPEG, WebP or GIF picture"},
      {{{"url", "  "}}, &kFalImageLimits, "fal output image url must be non-empty"},
      {{{"url", 7}}, &kFalImageLimits, "fal output image url must be non-empty"},
      {{}, &kFalImageLimits, "fal output image url must be non-empty"},
      // Declared dimensions, checked against the decoded picture under the image rules only.
      {{{"url", data_of("image/png", png)}, {"width", 4}, {"height", 3}}, &kFalImageLimits, "ok image/png"},
      {{{"url", data_of("image/png", png)}, {"width", 4}, {"height", nullptr}}, &kFalImageLimits,
       "fal output image dimensions must include both width and height"},
      {{{"url", data_of("image/png", png)}, {"width", 0}, {"height", 3}}, &kFalImageLimits, "fal output image width must be a positive integer"},
      {{{"url", data_of("image/png", png)}, {"width", 4}, {"height", core::JsonValue::float_unchecked(2.5)}}, &kFalImageLimits, "fal output image height must be a positive integer"},
      {{{"url", data_of("image/png", png)}, {"width", "4"}, {"height", -3}}, &kFalImageLimits, "fal output image width must be a positive integer"},
      {{{"url", data_of("image/png", png)}, {"width", 4294967296ULL}, {"height", 3}}, &kFalImageLimits,
       "fal output image width must be a positive integer"},
      {{{"url", data_of("image/png", png)}, {"width", 3}, {"height", 4}}, &kFalImageLimits, "fal output image dimensions do not match decoded bytes"},
      {{{"url", data_of("image/png", png)}, {"width", 3}, {"height", 4}}, &kFalBackgroundLimits, "ok image/png"},
      {{{"url", data_of("image/jpeg", kJpeg)}, {"width", 4}, {"height", 3}}, &kFalImageLimits, "fal output image is not decodable"},
  };
  for (Case& c : cases) {
    const std::string shown = core::compact_json(core::JsonValue(c.members)).substr(0, 80);
    EXPECT_EQ(take(h, entry(c.members), *c.limits), c.expected) << shown;
  }
  EXPECT_TRUE(h.media().seen("request").empty());
}

TEST(FalOutputPicture, TheLimitHoldsBeforeAndAfterDecoding) {
  MediaHarness h({{3, "fal-key-1"}});
  const std::array<std::string_view, 1> png_only = {"image/png"};
  const FalOutputLimits small{png_only, "PNG", 1000, false};
  EXPECT_EQ(check_fal_image_limit(small), "fal output image exceeds the 1000 byte safety limit");
  EXPECT_EQ(check_fal_image_limit(kFalImageLimits), "fal output image exceeds the 64 MiB safety limit");
  const std::string png = test::make_png(2, 2, false);
  auto sized = [&](std::size_t n) { return png + std::string(n - png.size(), '\0'); };
  EXPECT_EQ(take(h, entry({{"url", data_of("image/png", sized(1000))}}), small), "ok image/png");
  EXPECT_EQ(take(h, entry({{"url", data_of("image/png", sized(1001))}}), small), "fal output image exceeds the 1000 byte safety limit");
  // 1340 characters hold 1005 bytes at most: refused before decoding, so the junk is never read.
  EXPECT_EQ(take(h, entry({{"url", "data:image/png;base64," + std::string(1340, '!')}}), small),
            "fal output image exceeds the 1000 byte safety limit");
  EXPECT_EQ(take(h, entry({{"url", "data:image/png;base64," + std::string(1336, '!')}}), small),
            "fal output image data is not strict base64");
}

TEST(FalMediaUrl, OnlyHttpsOnTheMediaHost) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://fal-media.test/files/a.png", true},
      {"https://v3.fal-media.test/files/a.png?X-Amz-Signature=abc&e=1", true},
      {"https://V3.FAL-MEDIA.TEST./files/a.png", true},
      {"https://v3.fal-media.test:443/files/a.png", true},
      {"http://v3.fal-media.test/files/a.png", false},
      {"https://user@v3.fal-media.test/a.png", false},
      {"https://user:pw@v3.fal-media.test/a.png", false},
      {"https://:pw@v3.fal-media.test/a.png", false},
      {"https://v3.fal-media.test:8443/a.png", false},
      {"https://v3.fal-media.test/a.png#part", false},
      {"https://127.0.0.1/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://0x7f.1/a.png", false},
      {"https://evilfal-media.test/a.png", false},
      {"https://fal-media.test.evil.test/a.png", false},
      {"https://a..fal-media.test/a.png", false},
      {"ftp://fal-media.test/a.png", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_fal_media_url(c.url, kHost).has_value(), c.ok) << c.url;
}

TEST(FalOutputPicture, DownloadsFromTheMediaHostWithoutCredential) {
  MediaHarness h({{3, "fal-key-1"}});
  const std::string png = test::make_png(4, 3, true);
  FakeHttp& media = h.media();
  core::JsonObject ok = testing::spec(R"({"headers":[["Content-Type","image/png"],["X-Request-Id","dl-1"]]})");
  ok.insert_or_assign("body_b64", core::encode_base64(png));
  ASSERT_TRUE(media.route("/files/pic.png", ok));
  const std::string url = "https://v3.fal-media.test/files/pic.png?X-Amz-Signature=s3cr3t-sig";
  EXPECT_EQ(take(h, entry({{"url", url}, {"content_type", "image/png"}, {"width", 4}, {"height", 3}})), "ok image/png");
  auto request = media.next("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("method")->as_text(), "GET");
  EXPECT_EQ(request->find("target")->as_text(), "/files/pic.png?X-Amz-Signature=s3cr3t-sig");
  EXPECT_EQ(FakeHttp::header(*request, "host"), "v3.fal-media.test");
  EXPECT_EQ(FakeHttp::header(*request, "accept"), "image/*");
  EXPECT_EQ(FakeHttp::header(*request, "authorization"), std::nullopt);
  EXPECT_EQ(FakeHttp::header(*request, "user-agent"), std::nullopt);

  // Nothing is sent once the budget is spent, or for an address off the host.
  EXPECT_EQ(take(h, entry({{"url", url}}), kFalImageLimits, 0s), "fal output image download was not sent: the deadline has passed");
  EXPECT_EQ(take(h, entry({{"url", "https://fal.example.test/x.png"}})),
            "fal hosted output must use HTTPS on fal-media.test without userinfo or a custom port");
  EXPECT_FALSE(media.next("request", 200ms));
}

TEST(FalOutputPicture, DownloadAnswersTheTakeInRefuses) {
  MediaHarness h({{3, "fal-key-1"}});
  const std::string png = test::make_png(2, 2, false);
  const std::string b64 = core::encode_base64(png);
  const std::string padded123 = core::encode_base64(png + std::string(123 - png.size(), '\0'));
  struct Case {
    std::string route;
    std::string declared;  // the entry's content_type, or empty
    std::string expected;
  } cases[] = {
      {R"({"framing":"close","headers":[["Content-Length","+123"]],"body_b64":")" + padded123 + R"("})", "", "ok image/png"},
      // libcurl itself refuses a negative or empty length before the take-in sees it.
      {R"({"framing":"close","headers":[["Content-Length","-1"]],"body_b64":")" + b64 + R"("})", "",
       "fal output image download failed: the connection to https://v3.fal-media.test broke"},
      {R"({"framing":"close","headers":[["Content-Length","12a"]],"body_b64":")" + b64 + R"("})", "",
       "fal output content-length must be a non-negative integer"},
      {R"({"framing":"close","headers":[["Content-Length",""]],"body_b64":")" + b64 + R"("})", "",
       "fal output image download failed: the connection to https://v3.fal-media.test broke"},
      {R"({"framing":"wrong_length","length":67108865,"body":"x"})", "", "fal output image exceeds the 64 MiB safety limit"},
      {R"({"headers":[["Content-Type","image/webp"]],"body_b64":")" + b64 + R"("})", "image/png",
       "fal output download media type does not match response metadata"},
      {R"({"headers":[["Content-Type","text/html"]],"body_b64":")" + b64 + R"("})", "", "fal image media type must be PNG, JPEG, or WebP"},
      {R"({"headers":[["Content-Type","image/jpeg"]],"body_b64":")" + b64 + R"("})", "",
       "fal output image is image/png, not the image/jpeg it was declared as"},
      {R"({"body":""})", "", "fal output image download was empty"},
      {R"({"status":404,"headers":[["X-Request-Id","r-9"]]})", "", "fal output image download returned HTTP 404 (request r-9)"},
      {R"({"close":true})", "", "fal output image download failed: the connection to https://v3.fal-media.test broke"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(h.media().route("/p.png", testing::spec(c.route)));
    core::JsonObject members{{"url", "https://v3.fal-media.test/p.png"}};
    if (!c.declared.empty()) members.insert_or_assign("content_type", c.declared);
    EXPECT_EQ(take(h, entry(members)), c.expected) << c.route.substr(0, 70);
  }
}

TEST(FalOutputPicture, TheCapPassesAndOneByteMoreFails) {
  MediaHarness h({{3, "fal-key-1"}});
  const std::array<std::string_view, 1> png_only = {"image/png"};
  const FalOutputLimits small{png_only, "PNG", 4096, false};
  const std::string png = test::make_png(2, 2, false);
  for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    core::JsonObject route = testing::spec(R"({"framing":"chunked","chunk_bytes":1000})");
    route.insert_or_assign("body_b64", core::encode_base64(png + std::string(size - png.size(), '\0')));
    ASSERT_TRUE(h.media().route("/cap.png", route));
    EXPECT_EQ(take(h, entry({{"url", "https://fal-media.test/cap.png"}}), small),
              size == 4096 ? "ok image/png" : "fal output image exceeds the 4096 byte safety limit");
  }
}

}  // namespace
}  // namespace zu::providers

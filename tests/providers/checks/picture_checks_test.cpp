// Picture and audio answer checks, and the generic check of an answer by capability.

#include <gtest/gtest.h>

#include "providers/checks/answer_checks.hpp"
#include "providers/checks/picture_checks.hpp"
#include "test_calls.hpp"
#include "test_png.hpp"

namespace zu::providers {
namespace {

using namespace std::literals;
using test::make_png;

TEST(ImageSizeLimits, FirstBrokenLimit) {
  struct Case {
    std::uint32_t w, h;
    const char* error;  // null: passes
  };
  // Valid sizes sit right on the limits: 3840x1280 is exactly 3:1, 1024x640 is 655360 pixels and
  // 3840x2160 is 8294400. One step of 16 beyond, 3840x1264 is about 3.04:1, 1024x624 has 638976
  // pixels and 3840x2176 has 8355840. 3856x16 also breaks the ratio and the pixel minimum, yet the
  // edge length is what gets reported, so that test must come before those two.
  for (const Case& c : std::initializer_list<Case>{
           {1024, 1024, nullptr},
           {1040, 1024, nullptr},
           {1000, 1000, "fal image size edges must be multiples of 16"},
           {3856, 16, "fal image size edges must not exceed 3840 pixels"},
           {3840, 1280, nullptr},
           {1280, 3840, nullptr},
           {3840, 1264, "fal image size aspect ratio must not exceed 3:1"},
           {1024, 624, "fal image size must contain between 655360 and 8294400 pixels"},
           {1024, 640, nullptr},
           {3840, 2160, nullptr},
           {3840, 2176, "fal image size must contain between 655360 and 8294400 pixels"},
       }) {
    // The third argument opens each message, which is why every expected text starts with "fal".
    auto r = image_size_limits(c.w, c.h, "fal");
    // The streamed r.error() is evaluated only when the expectation fails. That matters, because
    // reading the error of a result that holds a value is undefined.
    if (c.error == nullptr)
      EXPECT_TRUE(r.has_value()) << c.w << "x" << c.h << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.w << "x" << c.h;
  }
}

TEST(CheckPngAnswer, NamesWhatTheAnswerIs) {
  const std::string png = make_png(4, 4, false);
  EXPECT_TRUE(check_png_answer("image/png", png).has_value());
  // The declared type is enough to refuse the answer, even though the bytes are a real PNG.
  EXPECT_EQ(check_png_answer("image/jpeg", png).error(), "the answer is image/jpeg, not image/png");
  // From here the declared type is right and the bytes are not, so the message names the format
  // found from the leading bytes.
  EXPECT_EQ(check_png_answer("image/png", "GIF89a......").error(), "the answer is image/gif, not image/png");
  EXPECT_EQ(check_png_answer("image/png", "\xFF\xD8\xFF\xE0"sv).error(), "the answer is image/jpeg, not image/png");
  // The sv suffix keeps the four zero bytes of the RIFF size field. As a plain C string the text
  // would end after "RIFF", and the WEBP mark behind it would be lost.
  EXPECT_EQ(check_png_answer("image/png", "RIFF\0\0\0\0WEBPVP8 "sv).error(), "the answer is image/webp, not image/png");
  // Two bytes that match no known signature must give a plain refusal, with no format named.
  EXPECT_EQ(check_png_answer("image/png", "ab").error(), "the answer is not an image, not image/png");
  // A declared type with a control character or no end cannot reach a message as it is.
  EXPECT_EQ(check_png_answer("image/\x1B[2Jpng", png).error(), "the answer is 'image/\\x1b[2Jpng', not image/png");
  // The cut keeps the opening quote and 94 characters, then puts a UTF-8 ellipsis in place of the
  // rest, closing quote included.
  EXPECT_EQ(check_png_answer(std::string(300, 'x'), png).error(),
            "the answer is '" + std::string(94, 'x') + "\xE2\x80\xA6, not image/png");
}

TEST(CheckPictureOutput, TestsInTheirOrder) {
  const std::string rgb = make_png(32, 16, false);
  // An alpha channel alone does not make a picture transparent: this one has the channel but every
  // pixel is opaque, while rgba_clear below also has transparency in its pixels.
  const std::string rgba_opaque = make_png(32, 16, true);
  const std::string rgba_clear = make_png(32, 16, true, 100);
  // Dropping 40 bytes takes away the 12-byte IEND chunk and the end of what stands before it. The
  // header at the front stays whole, so the size can still be read and only decoding the rows
  // shows the damage.
  const std::string truncated = rgb.substr(0, rgb.size() - 40);
  const auto exact = std::optional<ImageSize>(ImageSize::of(32, 16));
  // The bytes are held by reference, so the strings above must outlive the table. An empty size
  // asks for no size check, which differs from ImageSize::automatic() only in how the request is
  // put.
  struct Case {
    const char* name;
    std::string_view type;
    const std::string& bytes;
    std::optional<ImageSize> size;
    std::string_view background;
    const char* error;
  };
  // Several rows break more than one rule to fix the order. The jpeg row is also truncated and
  // asked for as transparent, yet the type is reported; the wrong-size row also lacks an alpha
  // channel, yet the size is reported. For transparent, a missing alpha channel and an alpha
  // channel with no transparent pixel have separate messages. A background other than opaque or
  // transparent, such as "whatever", asks for nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"rgb auto", "image/png", rgb, exact, "auto", nullptr},
           {"rgb any background", "image/png", rgb, std::nullopt, "whatever", nullptr},
           {"declared jpeg first", "image/jpeg", truncated, exact, "transparent", "the answer is image/jpeg, not image/png"},
           {"truncated image data", "image/png", truncated, exact, "auto", "the image data is not decodable"},
           {"wrong size", "image/png", rgb, ImageSize::of(16, 32), "transparent", "the image is 32x16, not 16x32"},
           {"auto size", "image/png", rgb, ImageSize::automatic(), "opaque", nullptr},
           {"opaque rgba as opaque", "image/png", rgba_opaque, exact, "opaque", nullptr},
           {"clear pixel as opaque", "image/png", rgba_clear, exact, "opaque",
            "the picture asked for as opaque has transparent pixels"},
           {"rgb as transparent", "image/png", rgb, exact, "transparent",
            "the picture asked for as transparent has no alpha channel"},
           {"opaque rgba as transparent", "image/png", rgba_opaque, exact, "transparent",
            "the picture asked for as transparent has no transparent pixels"},
           {"clear pixel as transparent", "image/png", rgba_clear, exact, "transparent", nullptr},
       }) {
    auto r = check_picture_output(c.type, c.bytes, c.size, c.background);
    if (c.error == nullptr)
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // On success the check hands back the facts it found, so a caller need not decode the picture
  // again to learn its size and transparency.
  auto facts = check_picture_output("image/png", rgba_clear, std::nullopt, "auto");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(*facts, (core::ImageFacts{32, 16, true, false}));
}

TEST(CheckPictureOutput, DamageTheHeaderReaderWouldMissIsFound) {
  // Flip bytes inside the image data of an RGB picture: its header still reads, its rows do not.
  std::string rgb = make_png(64, 64, false);
  std::string damaged = rgb;
  // The PNG signature and IHDR chunk take 8 + 25 = 33 bytes, so starting at 60 leaves the header
  // alone, and stopping 20 bytes short spares the 12-byte IEND chunk. XOR with a non-zero value
  // changes every byte in between.
  for (std::size_t i = 60; i < damaged.size() - 20; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  EXPECT_EQ(check_picture_output("image/png", damaged, std::nullopt, "auto").error(), "the image data is not decodable");
}

// Copies both views into strings the output owns, so literals and temporaries can be passed in.
// Taking a string_view also lets sv literals keep their zero bytes.
runtime::ProviderOutput out(std::string_view type, std::string_view bytes) { return {std::string(type), std::string(bytes)}; }

TEST(CheckMp3Answer, MissingTypeAndBytes) {
  // The key is made known to the redactor so that the keyed case below can show it being removed
  // from a message.
  core::Redactor redactor = core::new_redactor({core::share_text("el-secret-key-1")});
  // A null output and one with no bytes mean the same to the caller: no audio, reported under the
  // name of the capability.
  EXPECT_EQ(check_mp3_answer(nullptr, "speech.generate", redactor).error(), "speech.generate returned no audio data");
  runtime::ProviderOutput empty = out("audio/mpeg", "");
  EXPECT_EQ(check_mp3_answer(&empty, "sound.generate", redactor).error(), "sound.generate returned no audio data");
  // The declared type is tested before the bytes, so the message speaks of the type and not of a
  // mismatch.
  runtime::ProviderOutput wav = out("audio/wav", "RIFF");
  EXPECT_EQ(check_mp3_answer(&wav, "speech.generate", redactor).error(), "requested mp3 but received audio/wav");
  // The media type comes from the provider's answer and is repeated in the message, so it has to
  // pass through the redactor. The brackets then put the result in quotes, since it is no longer a
  // plain media type.
  runtime::ProviderOutput keyed = out("audio/el-secret-key-1", "ID3");
  EXPECT_EQ(check_mp3_answer(&keyed, "speech.generate", redactor).error(),
            "requested mp3 but received 'audio/[redacted]'");
  runtime::ProviderOutput wrong = out("audio/mpeg", "RIFF....WAVE");
  EXPECT_EQ(check_mp3_answer(&wrong, "speech.generate", redactor).error(),
            "audio bytes do not match declared media type audio/mpeg");
  // No ID3 tag is needed: FF followed by a byte with its top three bits set is the sync pattern of
  // an MPEG audio frame. The sv suffix keeps the final zero byte.
  runtime::ProviderOutput mp3 = out("audio/mpeg", "\xFF\xFB\x90\x00"sv);
  EXPECT_TRUE(check_mp3_answer(&mp3, "speech.generate", redactor).has_value());
}

using testing::answer_of;

// Runs the generic check on a call made from a capability and its request as JSON text. The
// redactor is a default one with no keys added, so the messages below are compared as written.
std::expected<void, std::string> check(std::string_view capability, std::string_view request,
                                       const runtime::ProviderAnswer& answer) {
  return check_answer_outputs(testing::call_input(capability, request), answer, core::Redactor{});
}

TEST(CheckAnswerOutputs, ByCapability) {
  const std::string rgb = make_png(32, 16, false);
  const runtime::ProviderAnswer picture = answer_of({{"image", "image/png", rgb}});
  EXPECT_TRUE(check("image.generate", R"({"prompt": "p", "size": "32x16"})", picture).has_value());
  EXPECT_EQ(check("image.edit", R"({"size": "32x17"})", picture).error(), "the image is 32x16, not 32x17");
  EXPECT_EQ(check("image.generate", R"({"size": "big"})", picture).error(), "size must be auto or WIDTHxHEIGHT");
  // Even with nothing in the answer, the bad size is what gets reported, so the request is read
  // before the answer's image is looked for.
  EXPECT_EQ(check("image.generate", R"({"size": "big"})", runtime::ProviderAnswer{}).error(), "size must be auto or WIDTHxHEIGHT");
  EXPECT_EQ(check("image.generate", "{}", runtime::ProviderAnswer{}).error(), "the answer holds no image");
  // A background that is not text asks for nothing.
  EXPECT_TRUE(check("image.generate", R"({"background": 3})", picture).has_value());
  EXPECT_EQ(check("image.generate", R"({"background": "transparent"})", picture).error(),
            "the picture asked for as transparent has no alpha channel");

  // The picture has no alpha channel and still passes: for this capability the check asks for a
  // real PNG, not for transparency.
  EXPECT_TRUE(check("background.remove", "{}", picture).has_value());
  EXPECT_EQ(check("background.remove", "{}", answer_of({{"image", "image/webp", rgb}})).error(),
            "the answer is image/webp, not image/png");
  EXPECT_EQ(check("background.remove", "{}", runtime::ProviderAnswer{}).error(), "the answer holds no image");

  // Music may come in another format than mp3, provided that the declared type and the bytes
  // agree. The next case has the same bytes under audio/mpeg and fails.
  EXPECT_TRUE(check("music.generate", "{}", answer_of({{"audio", "audio/wav", "RIFF\0\0\0\0WAVE"sv}})));
  EXPECT_EQ(check("music.generate", "{}", answer_of({{"audio", "audio/mpeg", "RIFF\0\0\0\0WAVE"sv}})).error(),
            "audio bytes do not match declared media type audio/mpeg");
  // The line break in the declared type is escaped and the type quoted, so that it cannot split
  // the message over two lines.
  EXPECT_EQ(check("music.generate", "{}", answer_of({{"audio", "audio/\nx", "ID3"}})).error(),
            "audio bytes do not match declared media type 'audio/\\nx'");
  EXPECT_EQ(check("music.generate", "{}", runtime::ProviderAnswer{}).error(), "the answer holds no audio");

  // Speech, unlike music, must be mp3, so an honestly declared wav is refused by its type.
  EXPECT_EQ(check("speech.generate", "{}", answer_of({{"audio", "audio/wav", "RIFF"}})).error(),
            "requested mp3 but received audio/wav");
  EXPECT_EQ(check("sound.generate", "{}", runtime::ProviderAnswer{}).error(), "sound.generate returned no audio data");
  EXPECT_EQ(check("structured.generate", R"({"schema": {}})", runtime::ProviderAnswer{}).error(), "the answer holds no json value");
  // Capabilities without a generic check pass whatever the answer holds.
  EXPECT_TRUE(check("video.generate", "{}", runtime::ProviderAnswer{}).has_value());
  // An answer that does hold something, here a picture for a mesh call, passes just as the empty
  // one does.
  EXPECT_TRUE(check("mesh.rig", "{}", picture).has_value());
}

}  // namespace
}  // namespace zu::providers

// Image sizes, sniffing by magic number, media type normalization and how outside texts are shown.

#include <gtest/gtest.h>

#include "providers/wire/image_size.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {
namespace {

using namespace std::literals;
using core::JsonValue;

// A size is either automatic or two positive numbers of one to six digits joined by a lower-case
// x.
TEST(ParseImageSize, AutoExactAndErrors) {
  // A null pointer, a JSON null and the text "auto" give the same automatic size, so callers may
  // pass an absent member straight on.
  EXPECT_EQ(parse_image_size(nullptr), ImageSize::automatic());
  JsonValue null;
  EXPECT_EQ(parse_image_size(&null), ImageSize::automatic());
  JsonValue automatic("auto");
  EXPECT_EQ(parse_image_size(&automatic), ImageSize::automatic());
  // The digits are the limit, not the shape of the picture: 999999x1 passes, while 1000000x5 below
  // has seven digits and fails.
  for (auto [text, w, h] : {std::tuple{"1024x1024", 1024u, 1024u}, {"999999x1", 999999u, 1u}, {"16x9", 16u, 9u}}) {
    JsonValue v(text);
    EXPECT_EQ(parse_image_size(&v), ImageSize::of(w, h)) << text;
  }
  // Nothing is trimmed or folded: blanks, an upper-case X, signs, leading zeros and digits of
  // other scripts are refused with the same message.
  for (const char* text : {"1000000x5", "0x5", "01x5", "5X5", " 5x5", "5x5 ", "auto ", "AUTO", "5x", "x5", "5x5x5",
                           "+5x5", "5x-5", "", "\xD9\xA1x5"}) {
    JsonValue v(text);
    EXPECT_EQ(parse_image_size(&v).error(), "size must be auto or WIDTHxHEIGHT") << text;
  }
  for (const JsonValue& v : {JsonValue(1024), JsonValue(true), JsonValue(core::JsonList{}), JsonValue(core::JsonObject{})})
    EXPECT_FALSE(parse_image_size(&v).has_value());
}

TEST(SniffPictureType, BySignature) {
  const std::string png = "\x89PNG\r\n\x1A\n"s;
  EXPECT_EQ(sniff_picture_type(png), "image/png");
  // Seven of the eight signature bytes are not enough.
  EXPECT_EQ(sniff_picture_type(png.substr(0, 7)), std::nullopt);
  EXPECT_EQ(sniff_picture_type("\xFF\xD8\xFF"sv), "image/jpeg");
  EXPECT_EQ(sniff_picture_type("GIF89a"), "image/gif");
  EXPECT_EQ(sniff_picture_type("GIF87a and more"), "image/gif");
  // The sv suffix keeps the NUL bytes of the length field. Passed as a plain C string, the literal
  // would end after "RIFF".
  EXPECT_EQ(sniff_picture_type("RIFF\0\0\0\0WEBP"sv), "image/webp");
  EXPECT_EQ(sniff_picture_type("RIFF\0\0\0\0WEB"sv), std::nullopt);
  // RIFF is a container shared with WAVE audio, so the form name at byte eight decides.
  EXPECT_EQ(sniff_picture_type("RIFF\0\0\0\0WAVE"sv), std::nullopt);
  EXPECT_EQ(sniff_picture_type("\xFF\xD8"sv), std::nullopt);
  EXPECT_EQ(sniff_picture_type(""), std::nullopt);
}

// This asks whether bytes fit a type already claimed, where sniffing finds the type from the
// bytes.
TEST(MediaTypeMatchesBytes, MagicNumbers) {
  struct Case {
    std::string_view type;
    std::string_view bytes;
    bool matches;
  };
  // The mp4 literals are split after \x18 because the f of "ftyp" would otherwise be read as
  // another hex digit. The alias image/jpg does not match even JPEG bytes, so a type must be
  // normalized before it is checked here. A type without a known signature, such as text/plain,
  // gives false.
  for (const Case& c : std::initializer_list<Case>{
           {"audio/mpeg", "\xFF\xFB"sv, true},
           {"audio/mpeg", "\xFF\x1B"sv, false},
           {"audio/mpeg", "\xFF"sv, false},
           {"audio/mpeg", "ID3", true},
           {"audio/wav", "RIFF\0\0\0\0WAVE"sv, true},
           {"audio/wav", "RIFF\0\0\0\0WEBP"sv, false},
           {"video/mp4", "\0\0\0\x18" "ftypisom"sv, true},
           {"video/mp4", "\0\0\0\x18" "ftypiso"sv, false},
           {"video/webm", "\x1A\x45\xDF\xA3"sv, true},
           {"model/gltf-binary", "glTF\2\0\0\0"sv, true},
           {"model/fbx", "Kaydara FBX Binary  \0"sv, true},
           {"model/fbx", "glTF\2\0\0\0"sv, false},
           {"model/fbx", "Kaydara FBX Binar"sv, false},
           {"image/png", "\xFF\xD8\xFF\xE0"sv, false},
           {"image/jpeg", "\xFF\xD8\xFF\xE0"sv, true},
           {"image/jpg", "\xFF\xD8\xFF\xE0"sv, false},
           {"text/plain", "hello", false},
       })
    EXPECT_EQ(media_type_matches_bytes(c.type, c.bytes), c.matches) << c.type;
}

// The text is trimmed, cut at the semicolon and lower-cased, then aliases are replaced, and the
// result must belong to the family given as second argument.
TEST(NormalizeMediaType, ParametersCaseAndAliases) {
  EXPECT_EQ(normalize_media_type("  Audio/MPEG ; charset=x", "audio").value(), "audio/mpeg");
  EXPECT_EQ(normalize_media_type("wav", "audio").value(), "audio/wav");
  EXPECT_EQ(normalize_media_type("audio/x-wav", "audio").value(), "audio/wav");
  // Bare names without a slash work through the aliases: "MP3" is lower-cased to "mp3" and becomes
  // audio/mpeg.
  EXPECT_EQ(normalize_media_type("MP3", "audio").value(), "audio/mpeg");
  EXPECT_EQ(normalize_media_type("video/x-m4v", "video").value(), "video/mp4");
  EXPECT_EQ(normalize_media_type("image/JPG", "image").value(), "image/jpeg");
  // A subtype without an alias passes through, as the family is what gets checked.
  EXPECT_EQ(normalize_media_type("image/svg+xml", "image").value(), "image/svg+xml");
  EXPECT_EQ(normalize_media_type("image/png", "audio").error(), "expected audio media type, received image/png");
  // The received text is the lower-cased one before aliasing.
  EXPECT_EQ(normalize_media_type("MP4", "audio").error(), "expected audio media type, received mp4");
  // The family must be the whole part before the slash, not just a prefix of it.
  EXPECT_EQ(normalize_media_type("imagex/png", "image").error(), "expected image media type, received imagex/png");
  // Exactly one slash with something after it is required, so this and image/a/b both fail.
  EXPECT_EQ(normalize_media_type("image/", "image").error(), "expected image media type, received image/");
  EXPECT_EQ(normalize_media_type("image/a/b", "image").error(), "expected image media type, received image/a/b");
  // A provider's text with a control character or an unbounded length is quoted and cut.
  EXPECT_EQ(normalize_media_type("image/p\x1Bng", "image").error(), "expected image media type, received 'image/p\\x1bng'");
  std::string shown = normalize_media_type(std::string(500, 'a'), "image").error();
  // The opening quote, 94 letters and the ellipsis make 96 characters. The closing quote is lost
  // in the cut.
  EXPECT_EQ(shown, "expected image media type, received '" + std::string(94, 'a') + "\xE2\x80\xA6");
}

// Plain tokens of up to 96 characters are shown bare; other text is quoted and escaped, then cut
// to the same length.
TEST(ShownText, PlainTokensShowAsTheyAre) {
  EXPECT_EQ(shown_text("image/png"), "image/png");
  EXPECT_EQ(shown_text("model.v2_final-1+x.glb"), "model.v2_final-1+x.glb");
  EXPECT_EQ(shown_text(std::string(96, 'k')), std::string(96, 'k'));
  EXPECT_EQ(shown_text("a b"), "'a b'");
  EXPECT_EQ(shown_text(""), "''");
  // An apostrophe inside the text switches the surrounding quotes to double ones.
  EXPECT_EQ(shown_text("it's\n"), "\"it's\\n\"");
  // One letter over the limit forces quoting, and the 99 quoted characters are cut to 95 plus the
  // ellipsis.
  EXPECT_EQ(shown_text(std::string(97, 'k')), "'" + std::string(94, 'k') + "\xE2\x80\xA6");
  // A byte that is not valid UTF-8 is shown as U+FFFD, which is the bytes EF BF BD.
  EXPECT_EQ(shown_text("x\xFF"), "'x\xEF\xBF\xBD'");
}

}  // namespace
}  // namespace zu::providers

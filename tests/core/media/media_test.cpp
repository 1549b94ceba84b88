/*
 * Checks how file names map to media kinds, how kinds map back to extensions, and which kinds
 * count as JSON or text. The table tests use EXPECT and stream the input, so a failing row is
 * named and does not hide the rows after it. One test sweeps the Unicode range through ICU
 * instead, to hold up an assumption that the extension lookup depends on.
 */
#include "core/media/media.hpp"

#include <unicode/ustring.h>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

TEST(MediaTypeForPath, Table) {
  struct Case {
    std::string_view path, want;
  };
  // Only the text after the last dot of the last path component counts, and either slash ends a
  // component: "a.png\b" names b, which has no extension. A dot that starts or ends the name gives
  // no extension, so ".json" stays "file".
  const Case cases[] = {
      {"Photo.PNG", "image/png"},
      {"a.JPEG", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"x.WebP", "image/webp"},
      {"anim.gif", "image/gif"},
      {"notes.md", "text/markdown"},
      {"a.txt", "text/plain"},
      {"data.json", "json"},
      {"c.yaml", "text/yaml"},
      {"c.YML", "text/yaml"},
      {"p.toml", "text/toml"},
      {"i.html", "text/html"},
      {"s.wav", "audio/wav"},
      {"s.mp3", "audio/mpeg"},
      {"s.ogg", "audio/ogg"},
      {"dir/x.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"v.MKV", "video/x-matroska"},
      {"m.glb", "model/gltf-binary"},
      {"m.gltf", "model/gltf+json"},
      {"m.fbx", "model/fbx"},
      {"a.zip", "file/zip"},
      {"archive.tar.gz", "file"},
      {".json", "file"},
      {"dir/.json", "file"},
      {"notes.", "file"},
      {"dir.d/readme", "file"},
      {"dir/", "file"},
      {"", "file"},
      {"a\\b.png", "image/png"},
      {"a.png\\b", "file"},
      {"a.pngx", "file"},
      // KELVIN SIGN lower-cases to k.
      {"clip.m\xE2\x84\xAAv", "video/x-matroska"},
      {"clip.m\xC3\xA9v", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for_path(c.path), c.want) << c.path;
}

// The lower-casing of extensions relies on U+212A being the only non-ASCII character whose full lower
// case is all ASCII.
TEST(MediaTypeForPath, OnlyKelvinLowersToAscii) {
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of a UTF-16 pair, not characters, so they have no lower case to test.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t len = 0;
    UBool error = false;
    U16_APPEND(src, len, 2, c, error);
    ASSERT_FALSE(error);
    // Lower-casing can lengthen the text: U+0130 becomes i plus a combining dot. A result too long
    // for the buffer would set a failing status and stop the test.
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    bool ascii = true;
    for (int32_t i = 0; i < n; ++i) ascii = ascii && dst[i] < 0x80;
    // This shows that nothing else lowers to ASCII; that U+212A itself does is covered by the
    // Kelvin row of the table above.
    if (ascii) {
      EXPECT_EQ(c, 0x212A) << std::hex << c;
    }
  }
}

TEST(MediaTypeOr, FallsBackOnlyForUnknown) {
  EXPECT_EQ(media_type_or("clip.xyz", "video/mp4"), "video/mp4");
  EXPECT_EQ(media_type_or("clip.png", "video/mp4"), "image/png");
  EXPECT_EQ(media_type_or("clip.xyz", ""), "file");
  // "file/zip" is a known kind, so only the exact kind "file" may give way to the fallback, not a
  // prefix of it.
  EXPECT_EQ(media_type_or("clip.zip", "video/mp4"), "file/zip");
}

TEST(ExtensionForKind, ReverseTableMatchedExactly) {
  struct Case {
    std::string_view kind, want;
  };
  // The reverse mapping is not one to one: "json" and "annotations" share .json, and "image/jpeg"
  // gives .jpg although .jpeg is read as well.
  const Case cases[] = {
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"text/yaml", ".yaml"},
      {"annotations", ".json"},
      {"json", ".json"},
      {"model/gltf+json", ".gltf"},
      {"file/zip", ".zip"},
      {"video/x-matroska", ".mkv"},
      {"IMAGE/PNG", ""},
      {"file", ""},
      {"", ""},
      {"image/png ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_for_kind(c.kind), c.want) << c.kind;
  // Every kind the extension table gives maps back to an extension of that kind.
  for (std::string_view path : {"a.png", "a.jpeg", "a.yml", "a.json", "a.glb", "a.ogg", "a.html"}) {
    // Kinds are compared, not extensions, since a.jpeg comes back as x.jpg. The "x" is needed
    // because a bare ".jpg" would count as a name without an extension.
    EXPECT_EQ(
        media_type_for_path(std::string("x") + std::string(extension_for_kind(media_type_for_path(path)))),
        media_type_for_path(path));
  }
}

TEST(KindTests, JsonAndText) {
  struct Case {
    std::string_view kind;
    bool json, text;
  };
  // JSON is "json", "annotations" or a "+json" ending; text is a plain "text" prefix, which is why
  // "textual" passes. Both tests are case-sensitive.
  const Case cases[] = {
      {"json", true, false},
      {"annotations", true, false},
      {"application/ld+json", true, false},
      {"+json", true, false},
      {"jsonl", false, false},
      {"JSON", false, false},
      {"model/gltf+json", true, false},
      {"text/csv", false, true},
      {"text", false, true},
      {"application/text", false, false},
      {"Text/plain", false, false},
      {"textual", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_kind(c.kind), c.json) << c.kind;
    EXPECT_EQ(is_text_kind(c.kind), c.text) << c.kind;
  }
}

}  // namespace
}  // namespace zu::core

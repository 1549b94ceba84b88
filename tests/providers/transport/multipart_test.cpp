// The multipart form writer: content-derived boundaries that never occur in the form, and the exact
// bytes of the encoding.

#include <gtest/gtest.h>

#include "providers/transport/multipart.hpp"

namespace zu::providers {
namespace {

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(Multipart, EmptyFormIsTheClosingDelimiterOfTheEmptyDigest) {
  // SHA-256 of no bytes begins e3b0c442 98fc1c14 9afbf4c8 996fb924.
  std::string b = multipart_boundary({});
  EXPECT_EQ(b, "----zezuv-ud-e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(multipart_body({}, b), "--" + b + "--\r\n");
}

TEST(Multipart, ExactBytesAndStableBoundary) {
  std::vector<FormPart> parts = {{"prompt", "a cat", std::nullopt, std::nullopt},
                                 {"image", "PNG\r\nDATA", "in.png", "image/png"}};
  std::string b = multipart_boundary(parts);
  ASSERT_EQ(b.size(), 45u);
  EXPECT_EQ(b, multipart_boundary(parts));
  EXPECT_EQ(multipart_body(parts, b), "--" + b + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na cat\r\n" +
                                          "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"in.png\"\r\n" +
                                          "Content-Type: image/png\r\n\r\nPNG\r\nDATA\r\n--" + b + "--\r\n");
  std::vector<FormPart> other = parts;
  other[0].data = "a dog";
  EXPECT_NE(multipart_boundary(other), b);
}

std::string hex_candidate(const std::string& digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "----zezuv-ud-";
  for (int i = 0; i < 16; ++i) {
    out += hex[static_cast<unsigned char>(digest[i]) >> 4];
    out += hex[static_cast<unsigned char>(digest[i]) & 15];
  }
  return out;
}

TEST(Multipart, BoundaryFoundInsideThePartsIsRehashed) {
  std::string d0(32, '\x11');
  std::string first = hex_candidate(d0);
  std::vector<FormPart> clean = {{"f", "x", std::nullopt, std::nullopt}};
  EXPECT_EQ(multipart_boundary_from_digest(d0, clean), first);
  for (int field = 0; field < 4; ++field) {
    std::vector<FormPart> parts = {{"a", "plain", std::nullopt, std::nullopt}, {"f", "x", "n", "t"}};
    std::string planted = "head " + first + " tail";
    if (field == 0) parts[1].name = planted;
    if (field == 1) parts[1].data = planted;
    if (field == 2) parts[1].file_name = planted;
    if (field == 3) parts[1].content_type = planted;
    std::string b = multipart_boundary_from_digest(d0, parts);
    EXPECT_NE(b, first) << field;
    EXPECT_EQ(b.size(), 45u);
    std::string body = multipart_body(parts, b);
    EXPECT_EQ(count(body, b), 3u) << field;  // two openings and the closing delimiter only
  }
}

TEST(Multipart, EscapesQuotedParameters) {
  EXPECT_EQ(escape_quoted("a\"b"), "a\\\"b");
  EXPECT_EQ(escape_quoted("a\\b"), "a\\\\b");
  EXPECT_EQ(escape_quoted("a\r\nb\x01é"), "a  b\x01é");
  std::vector<FormPart> parts = {{"a\"b", "d", "x\ny.png", "text/plain\r\nX: y"}};
  std::string body = multipart_body(parts, multipart_boundary(parts));
  EXPECT_NE(body.find("name=\"a\\\"b\"; filename=\"x y.png\"\r\nContent-Type: text/plain  X: y\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zu::providers

/*
 * Checks the two base64 forms, the standard one with padding and the URL-safe one without, first
 * against fixed texts and then by round trips compared with OpenSSL. Texts that are not the
 * canonical form of their bytes must decode to nullopt.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>

#include "core/text/base64.hpp"

namespace zu::core {
namespace {

TEST(Base64, StandardTextsReadInTheirCanonicalFormOnly) {
  // aGk= holds two bytes in 18 bits, so the last two bits of k carry nothing and must be 0. l is k
  // with the lowest bit set, so aGl= would also yield hi and is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGkh", "hi!"},
      {"aA==", "h"},
      {"+/8=", "\xFB\xFF"},
      {"aGk", std::nullopt},          // padding missing
      {"aGk=\n", std::nullopt},       // a line feed
      {"aG k=", std::nullopt},        // a blank inside
      {"aGl=", std::nullopt},         // non-zero unused bits
      {"aB==", std::nullopt},         // non-zero unused bits, one byte
      {"aGk=aGk=", std::nullopt},     // padding inside the text
      {"aA=a", std::nullopt},         // padding before the end
      {"a===", std::nullopt},
      {"====", std::nullopt},
      {"aGk_", std::nullopt},         // URL-safe alphabet
      {"aGk==", std::nullopt},        // extra padding
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
}

TEST(Base64, UrlSafeTextsHaveNoPadding) {
  // A lone a carries 6 bits, too few for a byte.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"aGk", "hi"},
      {"-_8", "\xFB\xFF"},
      {"aGk=", std::nullopt},
      {"aGl", std::nullopt},
      {"a", std::nullopt},
      {"+/8", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64url(text), bytes) << text;
}

TEST(Base64, RoundTripsAgreeWithOpenSsl) {
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(7);
  for (int len = 0; len < 200; ++len) {
    std::string bytes(static_cast<std::size_t>(len), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string text = encode_base64(bytes);
    // Leaves one place for the zero byte that EVP_EncodeBlock writes after the text; the returned
    // length excludes it, so the resize below drops it.
    std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    expected.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(decode_base64(text), bytes);
    EXPECT_EQ(decode_base64url(encode_base64url(bytes)), bytes);
  }
}

}  // namespace
}  // namespace zu::core

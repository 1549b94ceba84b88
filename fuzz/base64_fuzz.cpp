// Arbitrary texts through the strict base64 decoders: a text that decodes is exactly the standard
// encoding of its bytes (EVP_EncodeBlock for the padded alphabet), and every byte string survives
// encoding and decoding.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text/base64.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %zu bytes\n", what, input.size());
  std::abort();
}

std::string openssl_encoding(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace zu::core;

  if (auto bytes = decode_base64(input)) {
    if (openssl_encoding(*bytes) != input) broken("an accepted text is not the encoding of its bytes", input);
  }
  if (auto bytes = decode_base64url(input)) {
    if (encode_base64url(*bytes) != input) broken("an accepted URL-safe text is not the encoding of its bytes", input);
  }
  std::string text = encode_base64(input);
  if (text != openssl_encoding(input)) broken("the encoder differs from OpenSSL", input);
  if (decode_base64(text) != std::optional<std::string>(input)) broken("bytes do not survive the standard form", input);
  if (decode_base64url(encode_base64url(input)) != std::optional<std::string>(input))
    broken("bytes do not survive the URL-safe form", input);
  return 0;
}

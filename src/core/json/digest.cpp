// SHA-256 digests of bytes and of values.

#include <openssl/evp.h>

#include <algorithm>

#include "core/json/json.hpp"

namespace zu::core {

namespace {

void append_hex(std::string& out, const unsigned char* bytes, std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One call over the caller's bytes: OpenSSL hashes whole blocks in place.
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(64);
  append_hex(out, md, length);
  return out;
}

std::string digest_value(const JsonValue& value) {
  // The canonical text is hashed piece by piece as it is written, never held whole.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  write_canonical_to(value, [ctx](std::string& piece) { EVP_DigestUpdate(ctx, piece.data(), piece.size()); });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, md, &length);
  EVP_MD_CTX_free(ctx);
  std::string out;
  out.reserve(64);
  append_hex(out, md, length);
  return out;
}

bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zu::core

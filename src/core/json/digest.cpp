// SHA-256 digests of bytes and of values.

#include <openssl/evp.h>

#include <algorithm>

#include "core/json/json.hpp"
#include "core/json/sha256.hpp"

namespace zu::core {

namespace {

// Fetched once: OpenSSL 3 looks the algorithm up again on every init given EVP_sha256(), which cost
// more than hashing a plan instance's identity.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return method;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, md, &length);
  return hex_text(md, length);
}

}  // namespace

std::string hex_text(const unsigned char* bytes, std::size_t count) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(2 * count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, sha256_method(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::update(const void* bytes, std::size_t count) { EVP_DigestUpdate(ctx_, bytes, count); }
std::string Sha256::hex() { return finish_hex(ctx_); }
std::string Sha256::hex_so_far() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  std::string out = finish_hex(copy);
  EVP_MD_CTX_free(copy);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One call over the caller's bytes: OpenSSL hashes whole blocks in place.
  EVP_Digest(bytes.data(), bytes.size(), md, &length, sha256_method(), nullptr);
  return hex_text(md, length);
}

std::string digest_value(const JsonValue& value) {
  // The canonical text is hashed piece by piece as it is written, never held whole.
  Sha256 sha;
  write_canonical_to(value, [&sha](std::string& piece) { sha.update(piece.data(), piece.size()); });
  return sha.hex();
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digest(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

}  // namespace zu::core

#pragma once
// SHA-256 over bytes given in pieces, and the lower-case hexadecimal text the program writes digests
// and random identifiers in.

#include <cstddef>
#include <string>

#include <openssl/types.h>

namespace zu::core {

// Two characters a byte, high nibble first.
std::string hex_text(const unsigned char* bytes, std::size_t count);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t count);
  // The digest of everything given; the hash is finished and takes no more bytes.
  std::string hex();
  // The digest of the bytes so far, taken from a copy, so more may follow.
  std::string hex_so_far() const;

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace zu::core

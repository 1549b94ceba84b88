/*
 * Encodes a form as multipart/form-data. multipart_boundary hashes the fields of each part with
 * SHA-256 and makes the boundary from the digest, hashing again while that text occurs in a part;
 * multipart_body then writes the parts between boundary lines. The body writer does not check the
 * boundary, so it needs one made from the same parts.
 */
#include "providers/transport/multipart.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace zu::providers {

namespace {

constexpr std::string_view kPrefix = "----zezuv-ud-";
using Digest = std::array<unsigned char, 32>;

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the length first, as eight bytes with the lowest in front, so that "ab" then "c" differs
// from "a" then "bc". A length of 258 gives 2, 1 and six zeros.
void add_field(EVP_MD_CTX* ctx, std::string_view field) {
  std::uint64_t n = field.size();
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  EVP_DigestUpdate(ctx, len, sizeof len);
  EVP_DigestUpdate(ctx, field.data(), field.size());
}

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string candidate(const Digest& d) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(kPrefix);
  // Only the first 16 of the 32 bytes are shown, two digits each: 0xA7 becomes "a7".
  for (int i = 0; i < 16; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Searching the unescaped text is enough: escaping puts in only backslashes and spaces, and the
// boundary holds neither.
bool occurs(const std::vector<FormPart>& parts, std::string_view needle) {
  for (const FormPart& p : parts) {
    if (p.name.find(needle) != std::string::npos || p.data.find(needle) != std::string::npos) return true;
    if (p.file_name && p.file_name->find(needle) != std::string::npos) return true;
    if (p.content_type && p.content_type->find(needle) != std::string::npos) return true;
  }
  return false;
}

// A line break would end the header line early, so CR and LF each become a space; a CR LF pair
// gives two.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r':
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string multipart_boundary(const std::vector<FormPart>& parts) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const FormPart& p : parts) {
    add_field(ctx.get(), p.name);
    add_field(ctx.get(), p.file_name.value_or(""));
    add_field(ctx.get(), p.content_type.value_or(""));
    add_field(ctx.get(), p.data);
  }
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), d.data(), &n);
  if (parts.empty()) return candidate(d);
  return multipart_boundary_from_digest(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), parts);
}

std::string multipart_boundary_from_digest(std::string_view digest, const std::vector<FormPart>& parts) {
  Digest d{};
  // A digest shorter than 32 bytes leaves the rest zero, and a longer one is cut.
  std::copy_n(digest.begin(), std::min<std::size_t>(digest.size(), d.size()), d.begin());
  std::string boundary = candidate(d);
  while (occurs(parts, boundary)) {
    // Hashes all 32 bytes, not just the 16 the candidate shows, and always takes the same path for
    // the same form.
    d = sha256(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    boundary = candidate(d);
  }
  return boundary;
}

std::string multipart_body(const std::vector<FormPart>& parts, std::string_view boundary) {
  // The 6 is for the closing line's two pairs of dashes and its CR LF. The total is only a
  // reservation; if escaping makes the text longer, out grows.
  std::size_t size = boundary.size() + 6;
  for (const FormPart& p : parts) {
    size += 160 + boundary.size() + p.name.size() + p.data.size();
    if (p.file_name) size += p.file_name->size();
    if (p.content_type) size += p.content_type->size();
  }
  std::string out;
  out.reserve(size);
  for (const FormPart& p : parts) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"";
    append_escaped(out, p.name);
    out += '"';
    if (p.file_name) {
      out += "; filename=\"";
      append_escaped(out, *p.file_name);
      out += '"';
    }
    out += "\r\n";
    if (p.content_type) {
      out += "Content-Type: ";
      for (char c : *p.content_type) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    out += "\r\n";
    // The data goes in byte for byte, without escaping, which is why the boundary must not occur
    // in it.
    out += p.data;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace zu::providers

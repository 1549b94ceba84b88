/*
 * Decides per request whether to pass it inward, answer with the page, or refuse with 401. Paths
 * in own_checks, a bearer token equal to the secret, or a signed path on a read go on to the next
 * service. Other reads are offered to the page callback, and a "token" in the address matters only
 * there: it does not open the gate, but lets the "open" id beside it remove the opener's page.
 */
#include "viewer/http/owner_gate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

#include "viewer/http/open_page.hpp"

namespace zu::viewer {

namespace {

// An empty secret matches nothing. This also covers path_signature returning an empty string on
// failure, which an empty "key=" would otherwise equal. Sizes are compared first because
// CRYPTO_memcmp reads the same number of bytes from both sides, in a time that does not depend on
// where they differ.
bool same_secret(std::string_view given, std::string_view secret) {
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The value of the query's first `name=`, if any.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // Each part must be the name followed directly by "=", so "tokens=1" does not answer for
  // "token". The value is returned as sent, with no percent-decoding, and points into the query.
  while (true) {
    auto end = query.find('&');
    std::string_view part = query.substr(0, end);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

bool carries_bearer(const Request& request, std::string_view secret) {
  auto value = visible_header(request.headers, "authorization");
  return value && value->starts_with("Bearer ") && same_secret(value->substr(7), secret);
}

bool reads(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// The signature covers the path exactly as it stands in the target, still percent-encoded and
// without the query, so whoever signs must use the same spelling. Methods other than GET and HEAD
// fail even with a correct key.
bool carries_signature(const Request& request, std::string_view secret) {
  auto query = request.query();
  if (!reads(request) || !query) return false;
  auto key = query_value(*query, "key");
  return key && same_secret(*key, path_signature(secret, request.path()));
}

}  // namespace

// The url must have no query of its own: after "?a=1" the added "?token=" would be read as part of
// the value of "a".
std::string owner_url(std::string_view url, std::string_view secret) {
  return std::string(url) + "?token=" + std::string(secret);
}

bool offers_owner_secret(const Request& request, std::string_view secret) {
  auto query = request.query();
  if (!query) return false;
  auto token = query_value(*query, "token");
  return token && same_secret(*token, secret);
}

std::string path_signature(std::string_view secret, std::string_view path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest, &size))
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", so 32 bytes make 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Layer owner_gate(OwnerGate gate) {
  // Layers are held in std::function, which copies its callable; with a shared pointer, copies
  // share one gate instead of duplicating the secret and lists.
  auto shared = std::make_shared<const OwnerGate>(std::move(gate));
  return [shared](Request& request, const Service& next) -> boost::asio::awaitable<Answer> {
    const OwnerGate& g = *shared;
    std::string_view path = request.path();
    bool own = std::find(g.own_checks.begin(), g.own_checks.end(), path) != g.own_checks.end();
    if (own || carries_bearer(request, g.secret) || carries_signature(request, g.secret))
      co_return co_await next(request);
    if (reads(request) && g.page) {
      if (auto page = g.page(request)) {
        // The browser has the address the opener's page held: the page has done its work.
        if (auto query = request.query(); query && offers_owner_secret(request, g.secret))
          if (auto id = query_value(*query, "open")) remove_open_page(g.open_pages, *id);
        co_return std::move(*page);
      }
    }
    co_return error_answer(401, kOwnerOnlyMessage);
  };
}

}  // namespace zu::viewer

/*
 * Parses a text into a URL held by a libcurl handle, caches the parts that callers check, and
 * answers whether a host is local or an IP address. Parsing starts with curl_library, which may
 * fail; the later calls to loaded_curl_library are made only for a live handle, so after a
 * successful load. Each object owns its handle until it is moved from or released, and then the
 * handle-based getters yield nothing while the cached parts can still be read after a release. The
 * helpers that word messages and check base URLs parse a temporary of their own and return plain
 * text.
 */
#include "providers/transport/parsed_url.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "core/text/ascii.hpp"
#include "providers/transport/curl_library.hpp"

namespace zu::providers {

namespace {

// Copies the part and then frees libcurl's string with libcurl's own free. A missing part and a
// failed read both come back as none, so callers cannot tell them apart.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  const CurlLibrary& curl = loaded_curl_library();
  char* text = nullptr;
  if (curl.url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl.free(text);
  return out;
}

// The scheme a text starts with when libcurl refused it for want of a host ("https:///x").
std::string leading_scheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return scheme;
}

bool is_loopback_host_text(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
    return std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
  }
  std::string_view name = host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (core::ascii_iequal(name, "localhost")) return true;
  // libcurl writes every IPv4 form ("127.1", "0x7f.1") as four dotted decimals.
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

std::expected<ParsedUrl, UrlFailure> ParsedUrl::parse(std::string_view text) {
  const auto& curl = curl_library();
  if (!curl) return std::unexpected(UrlFailure::Other);
  CURLU* handle = (*curl)->url();
  if (handle == nullptr) return std::unexpected(UrlFailure::Other);
  // The object takes the handle before anything else can fail, so every return below frees it
  // through the destructor.
  ParsedUrl url(handle);
  // libcurl reads a C string: a NUL inside the text would silently cut it.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(UrlFailure::Other);
  std::string owned(text);
  // The flag lets schemes libcurl does not support through; otherwise they would end as Other and
  // the caller's own scheme check would not see them.
  CURLUcode rc = (*curl)->url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return std::unexpected(UrlFailure::NoHost);
  if (rc == CURLUE_BAD_PORT_NUMBER) return std::unexpected(UrlFailure::BadPort);
  if (rc != CURLUE_OK) return std::unexpected(UrlFailure::Other);
  url.scheme_ = core::ascii_lower(get_part(handle, CURLUPART_SCHEME).value_or(""));
  url.host_ = get_part(handle, CURLUPART_HOST);
  // An empty host becomes none, so callers need to test only the optional.
  if (url.host_ && url.host_->empty()) url.host_.reset();
  if (auto port = get_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned long p = std::strtoul(port->c_str(), nullptr, 10);
    url.port_ = p <= 65535 ? unsigned(p) : 0;
  }
  auto user = get_part(handle, CURLUPART_USER);
  // Only a non-empty name counts as a user. The empty one is remembered apart, for
  // drop_empty_user.
  url.has_user_ = user && !user->empty();
  url.empty_user_ = user && user->empty();
  url.has_password_ = get_part(handle, CURLUPART_PASSWORD).has_value();
  url.has_query_ = get_part(handle, CURLUPART_QUERY).has_value();
  url.has_fragment_ = get_part(handle, CURLUPART_FRAGMENT).has_value();
  return url;
}

std::optional<std::string> ParsedUrl::text() const {
  if (url_ == nullptr) return std::nullopt;
  return get_part(url_, CURLUPART_URL);
}

// Nulling the source's handle keeps the two destructors from freeing it twice. The source's port
// and flags are copied, not reset.
ParsedUrl::ParsedUrl(ParsedUrl&& other) noexcept
    : url_(std::exchange(other.url_, nullptr)),
      scheme_(std::move(other.scheme_)),
      host_(std::move(other.host_)),
      port_(other.port_),
      has_user_(other.has_user_),
      empty_user_(other.empty_user_),
      has_password_(other.has_password_),
      has_query_(other.has_query_),
      has_fragment_(other.has_fragment_) {}

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
  // Without this test a self-assignment would free the very handle it is meant to keep.
  if (this != &other) {
    if (url_ != nullptr) loaded_curl_library().url_cleanup(url_);
    url_ = std::exchange(other.url_, nullptr);
    scheme_ = std::move(other.scheme_);
    host_ = std::move(other.host_);
    port_ = other.port_;
    has_user_ = other.has_user_;
    empty_user_ = other.empty_user_;
    has_password_ = other.has_password_;
    has_query_ = other.has_query_;
    has_fragment_ = other.has_fragment_;
  }
  return *this;
}

ParsedUrl::~ParsedUrl() {
  if (url_ != nullptr) loaded_curl_library().url_cleanup(url_);
}

void ParsedUrl::drop_empty_user() {
  // A null value makes libcurl clear the part. This has to run before release, after which there
  // is no handle left to change.
  if (empty_user_ && url_ != nullptr) loaded_curl_library().url_set(url_, CURLUPART_USER, nullptr, 0);
  empty_user_ = false;
}

CURLU* ParsedUrl::release() { return std::exchange(url_, nullptr); }

std::optional<unsigned> ParsedUrl::explicit_port() const {
  if (url_ == nullptr) return std::nullopt;
  auto port = get_part(url_, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!port) return std::nullopt;
  unsigned long p = std::strtoul(port->c_str(), nullptr, 10);
  return p <= 65535 ? std::optional<unsigned>(unsigned(p)) : std::nullopt;
}

std::string ParsedUrl::normalized() const {
  if (url_ == nullptr) return {};
  return get_part(url_, CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

bool is_ip_literal_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    // A bracketed text with a colon counts as an address even when inet_pton cannot read it, as
    // with a zone suffix in "[fe80::1%eth0]". The loopback test above is stricter and answers
    // false for such a text.
    return inet_pton(AF_INET6, inner.c_str(), &addr) == 1 || inner.find(':') != std::string::npos;
  }
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_loopback_host(const ParsedUrl& url) { return url.host() && is_loopback_host_text(*url.host()); }

std::string describe_target(std::string_view text) {
  auto url = ParsedUrl::parse(text);
  if (!url) {
    if (url.error() == UrlFailure::NoHost) {
      std::string scheme = leading_scheme(text);
      if (!scheme.empty()) return scheme + "://(no host)";
    }
    return "(an unparseable URL)";
  }
  return url->scheme() + "://" + (url->host() ? *url->host() : std::string("(no host)"));
}

std::expected<std::string, std::string> check_base_url(std::string_view display_name, std::string_view text) {
  std::string_view base = core::trim_ascii_space(text);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string name(display_name);
  auto shape = [&] {
    return std::unexpected(name + " base_url must be an HTTP(S) URL without credentials, query, or fragment");
  };
  auto url = ParsedUrl::parse(base);
  if (!url) {
    if (url.error() == UrlFailure::BadPort) return std::unexpected(name + " base_url must use a valid network port");
    return shape();
  }
  // The search for "?" and "#" in the text also catches a bare mark with nothing after it, which
  // libcurl may not report as a query or fragment.
  if ((url->scheme() != "https" && url->scheme() != "http") || !url->host() || url->has_user() ||
      url->has_password() || url->has_query() || url->has_fragment() ||
      base.find_first_of("?#") != std::string_view::npos)
    return shape();
  if (url->scheme() == "http" && !is_loopback_host(*url))
    return std::unexpected(name + " base_url must use HTTPS unless it targets a loopback host");
  return std::string(base);
}

}  // namespace zu::providers

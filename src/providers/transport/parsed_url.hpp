#pragma once
// A URL parsed once by libcurl's own parser (CURLU), so that what the transport checks is exactly what
// libcurl is later handed and sends.

#include <curl/curl.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zu::providers {

// Why a text is not a URL, in the few classes the messages tell apart.
enum class UrlFailure : unsigned char { NoHost, BadPort, Other };

class ParsedUrl {
 public:
  // Any scheme parses (ftp too), so the caller words the scheme rule itself.
  static std::expected<ParsedUrl, UrlFailure> parse(std::string_view text);

  ParsedUrl(ParsedUrl&& other) noexcept;
  ParsedUrl& operator=(ParsedUrl&& other) noexcept;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl();

  // Lower-case scheme ("https").
  const std::string& scheme() const { return scheme_; }
  // The host as libcurl holds it: an IPv6 address keeps its brackets; none when the URL has no host.
  const std::optional<std::string>& host() const { return host_; }
  // The port, explicit or the scheme's default; 0 when neither is known.
  unsigned port() const { return port_; }
  // True when a user name or a password stands in the URL, even an empty password.
  bool has_user() const { return has_user_; }
  bool has_password() const { return has_password_; }
  bool has_query() const { return has_query_; }
  bool has_fragment() const { return has_fragment_; }
  // The port written in the URL, none when it is absent or the scheme's default.
  std::optional<unsigned> explicit_port() const;
  // The URL as libcurl writes it back (its normalized form: lower-case scheme and host, IPv4 forms
  // in four dotted decimals, a default port dropped).
  std::string normalized() const;

  // The URL as libcurl writes it back (its normalized form); none when it cannot.
  std::optional<std::string> text() const;

  // Removes an empty user part, so libcurl never turns "https://@host" into credentials.
  void drop_empty_user();
  // Gives the handle away (for CURLOPT_CURLU); the caller owns it then.
  CURLU* release();
  CURLU* handle() const { return url_; }

 private:
  explicit ParsedUrl(CURLU* url) : url_(url) {}
  CURLU* url_ = nullptr;
  std::string scheme_;
  std::optional<std::string> host_;
  unsigned port_ = 0;
  bool has_user_ = false;
  bool empty_user_ = false;
  bool has_password_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// A local host: "localhost" in any case with any number of trailing dots, an IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1.
bool is_loopback_host(const ParsedUrl& url);
// An IP address as a URL holds it: IPv4 in any form libcurl reads, or IPv6 in brackets.
bool is_ip_literal_host(std::string_view host);

// The scheme, "://" and the host of a URL for failure messages; "(no host)" for a URL without one and
// "(an unparseable URL)" for a text that does not parse. Path, query and credentials never appear.
std::string describe_target(std::string_view url);

// A base-URL override, trimmed and without trailing slashes, or the one message that refuses it; the
// display name ("OpenAI", "fal") heads every message.
std::expected<std::string, std::string> check_base_url(std::string_view display_name, std::string_view text);

}  // namespace zu::providers

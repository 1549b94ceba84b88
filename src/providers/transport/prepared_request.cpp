/*
 * Checks a request and turns it into what libcurl needs: a parsed URL, body bytes and a list of
 * header lines. The URL and credential rules run first, in one function that both the check alone
 * and the full preparation use, so the two refuse the same URLs. Preparation then builds the body,
 * which may settle the content type, filters and validates the caller's headers, and appends its
 * own lines and the credential. The first broken rule ends the work with an error of kind Invalid.
 * The proxy settings and the text form of durations are separate helpers.
 */
#include "providers/transport/prepared_request.hpp"

#include <array>

#include "core/json/json_sink.hpp"
#include "core/text/ascii.hpp"

namespace zu::providers {

namespace {

// The false marks the request as not sent, which holds for every refusal made here.
TransportError invalid(std::string message) {
  return TransportError{TransportErrorKind::Invalid, std::move(message), false};
}

bool is_header_value(std::string_view value) {
  for (char ch : value) {
    // A signed char would make bytes from 0x80 up negative and so refuse them. As unsigned they
    // pass, as does a tab, while CR and LF are refused, so a value cannot begin a new header line.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  }
  return true;
}

// A name safe to quote in a message: 1 to 64 ASCII letters, digits, "-" and "_".
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The words must stay in lower case, since looks_secret lowers the name before it searches.
constexpr std::array<std::string_view, 9> kSecretWords = {"auth",      "cookie",    "key",
                                                          "token",     "secret",    "session",
                                                          "credential", "password", "signature"};

// Matches anywhere in the name, so it leans towards refusal: "X-Api-Key" contains "key", but so
// does "X-Monkey".
bool looks_secret(std::string_view name) {
  std::string lowered = core::ascii_lower(core::trim_ascii_space(name));
  for (std::string_view word : kSecretWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    // libcurl takes "name:" with nothing after it as an order to remove the header, so an empty
    // value needs the "name;" form to be sent at all.
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

// Parses the URL and applies the rules to the parsed parts, then hands that same object on, so the
// URL checked is the URL used.
std::expected<ParsedUrl, TransportError> checked_url(const HttpRequest& request) {
  auto url = ParsedUrl::parse(request.url);
  if (!url) {
    if (url.error() == UrlFailure::NoHost) return std::unexpected(invalid("a request goes to an http(s) URL with a host"));
    return std::unexpected(invalid("the request's URL does not parse"));
  }
  if ((url->scheme() != "https" && url->scheme() != "http") || !url->host())
    return std::unexpected(invalid("a request goes to an http(s) URL with a host"));
  if (url->has_user() || url->has_password()) return std::unexpected(invalid("a request's URL carries no credentials"));
  if (request.purpose == RequestPurpose::Download) {
    bool secret_header = false;
    // The headers are searched too, because a secret could be passed as a plain header instead of
    // through the credential field.
    for (const auto& [name, value] : request.headers) secret_header = secret_header || looks_secret(name);
    if (request.credential || secret_header) return std::unexpected(invalid("a download never carries a credential"));
  }
  // Otherwise the same header could go out twice, once from the caller's list and once from the
  // credential.
  if (request.credential) {
    for (const auto& [name, value] : request.headers)
      if (core::ascii_iequal(name, request.credential->header))
        return std::unexpected(invalid("a credential header is set only through the credential"));
  }
  // A credential travels in the clear over http only to this machine; a URL a provider handed back,
  // or a bad join, must not send a key to another host.
  if (request.credential && url->scheme() == "http" && !is_loopback_host(*url))
    return std::unexpected(invalid("a credential is sent over http only to a loopback host"));
  return std::move(*url);
}

}  // namespace

// Refuses an empty name, spaces, colons, control characters and bytes above ASCII, so a name
// cannot end early or spill into the value.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': ok = true; break;
        default: break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

ProxySettings read_proxy_settings(const core::EnvironmentSource& env) {
  auto get = [&](std::string_view lower, std::string_view upper) -> std::optional<std::string> {
    for (std::string_view name : {lower, upper}) {
      auto v = env.get(name);
      // A blank variable counts as unset: with https_proxy holding only spaces, HTTPS_PROXY is
      // still read.
      if (v && !core::trim_ascii_space(*v).empty()) return std::string(core::trim_ascii_space(*v));
    }
    return std::nullopt;
  };
  ProxySettings settings;
  settings.proxy = get("https_proxy", "HTTPS_PROXY");
  // Consulted only when neither spelling of https_proxy gave a value.
  if (!settings.proxy) settings.proxy = get("all_proxy", "ALL_PROXY");
  settings.no_proxy = get("no_proxy", "NO_PROXY").value_or("");
  return settings;
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  // A negative duration is written as "0".
  std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  std::string text = std::to_string(ns / 1'000'000'000);
  std::int64_t fraction = ns % 1'000'000'000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // The zeros lost by to_string are put back before trailing ones go: 50,000,000 ns gives
    // "50000000", padded to "050000000" and cut to "05", hence "0.05". The cutting loop ends
    // because the fraction is not zero.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  return text;
}

std::expected<void, TransportError> check_request_url(const HttpRequest& request) {
  auto url = checked_url(request);
  if (!url) return std::unexpected(std::move(url).error());
  return {};
}

// Moves the bytes and content type out of a BytesBody before the headers are checked, so the
// request must not be used again, even after a refusal.
std::expected<PreparedRequest, TransportError> prepare_request(HttpRequest&& request) {
  auto url = checked_url(request);
  if (!url) return std::unexpected(std::move(url).error());
  // Done on the handle before it moves into the result, so the prepared URL carries no empty user.
  url->drop_empty_user();

  PreparedRequest out{.url = std::move(*url)};
  out.method = request.method;
  out.purpose = request.purpose;
  out.timeout = request.timeout;
  out.max_response_bytes = request.max_response_bytes;

  std::optional<std::string> content_type;
  // When set, the body decides the content type and the caller's own content-type header is
  // skipped below.
  bool body_sets_type = false;
  if (auto* json = std::get_if<core::JsonValue>(&request.body)) {
    std::string text;
    text.reserve(128);
    core::StringJsonSink sink(text);
    if (!core::write_compact_checked(*json, sink)) return std::unexpected(invalid("the request's JSON body cannot be written"));
    out.body = std::move(text);
  } else if (auto* bytes = std::get_if<BytesBody>(&request.body)) {
    content_type = std::move(bytes->content_type);
    body_sets_type = true;
    out.body = std::move(bytes->bytes);
  } else if (auto* parts = std::get_if<std::vector<FormPart>>(&request.body)) {
    // One boundary serves both the body and the content-type line; the receiver cannot split the
    // parts if they differ.
    std::string boundary = multipart_boundary(*parts);
    out.body = multipart_body(*parts, boundary);
    content_type = "multipart/form-data; boundary=" + boundary;
    body_sets_type = true;
  }

  bool has_accept = false, has_expect = false, has_content_type = false;
  std::vector<std::string> lines;
  lines.reserve(request.headers.size() + 6);
  for (const auto& [name, value] : request.headers) {
    // Dropped because the identity line added below must be the only one. Headers skipped here or
    // on the next test are not validated either.
    if (core::ascii_iequal(name, "accept-encoding")) continue;
    bool is_type = core::ascii_iequal(name, "content-type");
    if (is_type && body_sets_type) continue;
    if (!is_header_name(name)) return std::unexpected(invalid("a request header has a name that is not a valid header name"));
    if (!is_header_value(value)) {
      // The name is quoted only when it is plain, and the value is left out of the message in both
      // cases.
      if (is_plain_name(name))
        return std::unexpected(invalid("the " + core::ascii_lower(name) + " header has a value that is not a valid header value"));
      return std::unexpected(invalid("a request header has a value that is not a valid header value"));
    }
    has_accept = has_accept || core::ascii_iequal(name, "accept");
    has_expect = has_expect || core::ascii_iequal(name, "expect");
    has_content_type = has_content_type || is_type;
    lines.push_back(header_line(name, value));
  }
  // For JSON a content type set by the caller wins; this default fills in only when there is none.
  if (std::holds_alternative<core::JsonValue>(request.body) && !has_content_type) content_type = "application/json";
  if (content_type) {
    // A type taken from the body did not pass through the loop above, so it is checked here.
    if (!is_header_value(*content_type))
      return std::unexpected(invalid("the content-type header has a value that is not a valid header value"));
    lines.push_back(header_line("content-type", *content_type));
    has_content_type = true;
  }
  // Asks the server to send the body without compression.
  lines.push_back("accept-encoding: identity");
  if (request.credential) {
    const RequestCredential& cred = *request.credential;
    if (!is_header_name(cred.header))
      return std::unexpected(invalid("a request header has a name that is not a valid header name"));
    std::string value = cred.prefix;
    // Without a secret the value is the prefix alone.
    if (cred.secret) value += *cred.secret;
    // The message names the header but not its value, which would reveal the secret.
    if (!is_header_value(value))
      return std::unexpected(invalid("the credential for the " + cred.header + " header is not a valid header value"));
    lines.push_back(header_line(cred.header, value));
  }
  // libcurl's own headers, unless the request set them: Expect above 1 MB, Accept: */* and the POST
  // form type. A removal line sends nothing, so the credential stays the last header on the wire.
  std::vector<std::string>& all = out.header_lines;
  // Room for the three removal lines that may come before the collected ones.
  all.reserve(lines.size() + 3);
  if (!has_expect) all.emplace_back("Expect:");
  if (!has_accept) all.emplace_back("Accept:");
  if (!has_content_type) all.emplace_back("Content-Type:");
  for (std::string& l : lines) all.push_back(std::move(l));

  // Reading the host without a test is sound because checked_url refused a URL that has none.
  out.target = out.url.scheme() + "://" + *out.url.host();
  out.local_host = is_loopback_host(out.url);
  out.via_proxies = out.url.scheme() == "https" && !out.local_host;
  return out;
}

}  // namespace zu::providers

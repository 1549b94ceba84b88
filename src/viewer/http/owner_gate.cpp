#include "viewer/http/owner_gate.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "viewer/http/answer.hpp"
#include "viewer/http/open_page.hpp"

namespace zu::viewer {

namespace {

bool same_secret(std::string_view given, std::string_view secret) {
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The value of `name` in a Cookie header ("a=1; b=2"); the first one counts.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The query split into the secret it carries (the first "token=") and the rest, kept in order.
struct SplitQuery {
  std::optional<std::string_view> token;
  std::string rest;
};

SplitQuery split_token(std::string_view query) {
  SplitQuery split;
  while (true) {
    auto end = query.find('&');
    std::string_view part = query.substr(0, end);
    if (!split.token && part.starts_with("token=")) {
      split.token = part.substr(6);
    } else if (!part.empty()) {
      if (!split.rest.empty()) split.rest += '&';
      split.rest += part;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return split;
}

// "zu-viewer-" and the port: a browser keeps one cookie jar for every port of 127.0.0.1, so the name
// keeps viewers on other ports from overwriting each other's.
std::string owner_cookie_name(std::string_view authority) {
  auto colon = authority.rfind(':');
  return "zu-viewer-" + std::string(colon == std::string_view::npos ? authority : authority.substr(colon + 1));
}

bool carries_owner_secret(const Request& request, std::string_view authority, std::string_view secret) {
  if (auto value = visible_header(request.headers, "authorization")) {
    if (value->starts_with("Bearer ") && same_secret(value->substr(7), secret)) return true;
  }
  // Browsers may send several Cookie fields; each is looked at.
  std::string name = owner_cookie_name(authority);
  for (const auto& [field, value] : request.headers) {
    if (field.size() != 6 || !std::equal(field.begin(), field.end(), "cookie", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
        }))
      continue;
    if (!is_visible_text(value)) continue;
    if (auto given = cookie_value(value, name); given && same_secret(*given, secret)) return true;
  }
  return false;
}

}  // namespace

std::string owner_url(std::string_view url, std::string_view secret) {
  return std::string(url) + "?token=" + std::string(secret);
}

bool offers_owner_secret(const Request& request, std::string_view secret) {
  auto query = request.query();
  if (!query) return false;
  SplitQuery split = split_token(*query);
  return split.token && same_secret(*split.token, secret);
}

Layer owner_gate(std::string authority, std::string secret, std::vector<std::string> own_checks) {
  return [authority = std::move(authority), secret = std::move(secret),
          own_checks = std::move(own_checks)](Request& request, const Service& next) -> boost::asio::awaitable<Answer> {
    std::string_view path = request.path();
    bool own = std::find(own_checks.begin(), own_checks.end(), path) != own_checks.end();
    if (own || carries_owner_secret(request, authority, secret)) co_return co_await next(request);
    if (auto query = request.query(); query && (request.method == "GET" || request.method == "HEAD")) {
      SplitQuery split = split_token(*query);
      if (split.token && same_secret(*split.token, secret)) {
        const std::string onward = std::string(path) + (split.rest.empty() ? "" : "?" + split.rest);
        Answer trade;
        auto site = visible_header(request.headers, "sec-fetch-site");
        if (site && (*site == "cross-site" || *site == "same-site")) {
          // A redirect would carry the cross-site mark on, and the strict cookie would stay behind.
          trade = plain_answer(200, open_page_text(onward));
          trade.set_header("content-type", "text/html; charset=utf-8");
          trade.add_header("content-security-policy", "default-src 'none'");
        } else {
          trade.status = 303;
          trade.add_header("location", onward);
        }
        trade.add_header("set-cookie", owner_cookie_name(authority) + "=" + secret +
                                           "; Path=/; HttpOnly; SameSite=Strict");
        trade.add_header("cache-control", "no-store");
        co_return trade;
      }
    }
    co_return error_answer(401, kOwnerOnlyMessage);
  };
}

}  // namespace zu::viewer

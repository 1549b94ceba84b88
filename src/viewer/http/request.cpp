/*
 * Takes request targets and headers apart without changing the bytes. parse_request_target reduces
 * a received target to origin form, which path and query then cut at the first "?". The header
 * lookups and both of these return views into the request, so they must not outlive it or be kept
 * across a change to it.
 */
#include "viewer/http/request.hpp"

#include <algorithm>

namespace zu::viewer {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers)
    if (same_name(field, name)) return std::string_view(value);
  return std::nullopt;
}

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // char may be signed, which would make bytes above 127 negative; the cast gives the range test
    // their real values.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::optional<std::string_view> visible_header(const HeaderList& headers, std::string_view name) {
  // Only the first field counts: if its value has a forbidden byte the result is none, even when a
  // later field of that name is clean text. An empty value is present, not absent.
  auto value = first_header(headers, name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  return value;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  auto p = q == std::string_view::npos ? t : t.substr(0, q);
  return p.empty() ? std::string_view("/") : p;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // Later question marks stay in the query: "/a?b?c" gives "b?c", and "/a?" gives an empty view
  // rather than none.
  return t.substr(q + 1);
}

bool is_origin_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 32 && b < 127 && b != '#';
  });
}

std::optional<ParsedTarget> parse_request_target(std::string_view raw) {
  // Tried first, so a target such as "//host/x" is a plain path here and yields no authority.
  if (is_origin_target(raw)) return ParsedTarget{std::string(raw), std::nullopt};
  constexpr std::string_view scheme = "http://";
  if (raw.size() < scheme.size() || !same_name(raw.substr(0, scheme.size()), scheme)) return std::nullopt;
  auto rest = raw.substr(scheme.size());
  auto end = rest.find_first_of("/?");
  auto authority = rest.substr(0, end);
  // An "@" would mean user information in front of the host, which is refused rather than
  // stripped.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (target.front() == '?') target.insert(0, "/");
  bool plain_authority = std::all_of(authority.begin(), authority.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 32 && b < 127;
  });
  if (!is_origin_target(target) || !plain_authority) return std::nullopt;
  return ParsedTarget{std::move(target), std::string(authority)};
}

}  // namespace zu::viewer

#pragma once
// One parsed HTTP request as the router and its handlers see it: the method as sent, an origin-form
// target, the header fields in arrival order and the (small) body.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zu::viewer {

// Header fields in the order they arrived (or were added), names as sent; lookups ignore letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first field of that name, as raw bytes.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);
// The first field of that name when every byte of its value is visible ASCII (32 to 126) or a tab;
// a value with any other byte counts as absent, as does a missing field.
std::optional<std::string_view> visible_header(const HeaderList& headers, std::string_view name);
bool is_visible_text(std::string_view value);

struct Request {
  std::string method;  // case-sensitive, as sent ("GET", "HEAD", ...)
  std::string target;  // origin form: the path, then "?" and the query when there is one
  // The authority of an absolute-form target ("http://<authority>/..."), which the guard compares too.
  std::optional<std::string> target_authority;
  unsigned version = 11;  // 10 or 11
  HeaderList headers;
  std::string body;

  // The target without its query; never empty.
  std::string_view path() const;
  // The text after the first "?", when the target has one (possibly empty).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> header(std::string_view name) const { return first_header(headers, name); }
  bool is_head() const { return method == "HEAD"; }
};

// Whether the text may stand as an origin-form request target: "/" first, then visible ASCII without
// "#" (no blanks, control bytes or bytes above 126).
bool is_origin_target(std::string_view target);

// Splits a received target into the origin form and, for "http://host[:port]/...", its authority;
// none for any other form (asterisk, authority form, another scheme, bytes that cannot stand there).
struct ParsedTarget {
  std::string target;
  std::optional<std::string> authority;
};
std::optional<ParsedTarget> parse_request_target(std::string_view raw);

}  // namespace zu::viewer

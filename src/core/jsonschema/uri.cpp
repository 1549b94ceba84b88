/*
 * Resolves URI references against a base by splitting both into views, choosing each component
 * from one or the other, and joining the result into a new string. Separate helpers cut off a
 * fragment and decode percent escapes; resolving itself decodes nothing. The split pieces point
 * into the caller's text, which must outlive them.
 */
#include "core/jsonschema/uri.hpp"

#include <optional>

namespace zu::core::uri {
namespace {

// An absent component differs from an empty one: "a#" has an empty fragment and is composed back
// with its "#", while "a" has none.
struct Parts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

Parts parse(std::string_view s) {
  Parts p;
  // The fragment goes first because it may contain "?", and the query next, so that a ":" or "/"
  // in either is not taken for a scheme or path.
  if (auto h = s.find('#'); h != std::string_view::npos) {
    p.fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // A scheme is letters, digits, "+", "-", "." before the first ":", starting with a letter.
  if (auto c = s.find(':'); c != std::string_view::npos && c > 0) {
    bool ok = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    for (std::size_t i = 1; ok && i < c; ++i) {
      char ch = s[i];
      ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '-' || ch == '.';
    }
    if (ok) {
      p.scheme = s.substr(0, c);
      s = s.substr(c + 1);
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = s;
  return p;
}

// Moves one segment at a time from the input to the output. For "/a/../c", "/a" is moved, "/../"
// erases it and leaves "/c", which is then moved. A ".." with nothing left to erase is dropped.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      auto next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string compose(const Parts& p, const std::string& path) {
  std::string out;
  if (p.scheme) out.append(*p.scheme).push_back(':');
  if (p.authority) out.append("//").append(*p.authority);
  out += path;
  if (p.query) out.append("?").append(*p.query);
  if (p.fragment) out.append("#").append(*p.fragment);
  return out;
}

}  // namespace

std::string resolve(std::string_view base, std::string_view ref) {
  Parts r = parse(ref);
  // A reference with its own scheme is already absolute, so nothing is taken from the base.
  if (r.scheme) return compose(r, remove_dot_segments(r.path));
  Parts b = parse(base);
  Parts t;
  t.scheme = b.scheme;
  // The base's fragment is never inherited, even when the reference is empty.
  t.fragment = r.fragment;
  std::string path;
  if (r.authority) {
    t.authority = r.authority;
    path = remove_dot_segments(r.path);
    t.query = r.query;
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      path = std::string(b.path);
      // Only an empty path lets the base's query through; a present but empty query ("?") still
      // replaces it.
      t.query = r.query ? r.query : b.query;
    } else {
      if (r.path[0] == '/') {
        path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged.assign(1, '/').append(r.path);
        } else {
          // The base's last segment is replaced: "/a/b" with "c" gives "/a/c".
          auto last = b.path.rfind('/');
          merged = last == std::string_view::npos
                       ? std::string(r.path)
                       : std::string(b.path.substr(0, last + 1)) + std::string(r.path);
        }
        path = remove_dot_segments(merged);
      }
      t.query = r.query;
    }
  }
  return compose(t, path);
}

std::pair<std::string_view, std::string_view> split_fragment(std::string_view u) {
  auto h = u.find('#');
  if (h == std::string_view::npos) return {u, {}};
  return {u.substr(0, h), u.substr(h + 1)};
}

// Returns false on a truncated or non-hex escape, leaving in the output what was decoded so far.
// The output is cleared first, so it must not back the input view.
bool percent_decode(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

}  // namespace zu::core::uri

/*
 * Decides whether a string is valid for a named JSON Schema format. check_format picks one checker
 * by name, and the checkers build on each other: date-time splits into date and time, e-mail hands
 * its domain to the host name or IP checks, and URIs reuse the IPv6 check. They read the text in
 * place and report yes or no without a reason. Host names with A-labels go through ICU, whose
 * handle is kept per thread; patterns are tried by compiling them with EcmaRegex.
 */
#include "core/jsonschema/formats.hpp"

#include <array>
#include <cstdint>

#include <unicode/uidna.h>

#include "core/jsonschema/ecma_regex.hpp"

namespace zu::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// n ASCII digits at s[i] as a number, or -1.
int digits(std::string_view s, std::size_t i, std::size_t n) {
  // Guards the indexing below; callers can treat "too short" and "not a digit" alike, since both
  // give -1.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_digit(s[i + k])) return -1;
    v = v * 10 + (s[i + k] - '0');
  }
  return v;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool check_date(std::string_view s) {
  // The fixed length and dash positions come first, so the three digit reads below stay within the
  // text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  // A failed read gives -1, which these lower bounds catch along with month 0 and day 0.
  if (y < 0 || m < 1 || m > 12 || d < 1) return false;
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For 2023-02-29 the limit is 28 and the date is refused; for 2024-02-29 it is 28 + 1 and the
  // date passes.
  int limit = days[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
  return d <= limit;
}

// Reads hh:mm:ss, an optional fraction and a mandatory zone. The shortest valid form, such as
// 12:00:00Z, has nine characters.
bool check_time(std::string_view s) {
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  int h = digits(s, 0, 2), mi = digits(s, 3, 2), se = digits(s, 6, 2);
  // Second 60 is let through here for leap seconds; the end of the function checks that it falls
  // at the right moment.
  if (h < 0 || mi < 0 || se < 0 || h > 23 || mi > 59 || se > 60) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A dot must have at least one digit after it.
    if (i == start) return false;
  }
  // The text ended after the fraction, so the zone is missing.
  if (i >= s.size()) return false;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    // Exactly six characters must remain, as in +08:00, which also rules out trailing text.
    if (s.size() - i != 6 || s[i + 3] != ':') return false;
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
    // Signed minutes east of UTC: +08:00 gives 480, -08:00 gives -480.
    offset = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  // A leap second is inserted at 23:59:60 UTC, so the local time is moved to UTC first.
  // 15:59:60-08:00 gives 959 + 480 = 1439, which is 23:59. 00:29:60+00:30 gives 29 - 30 = -1;
  // adding 1440 after the first remainder turns that into 1439 as well, where a plain % would stay
  // negative.
  if (se == 60) {
    int utc = ((h * 60 + mi - offset) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool check_date_time(std::string_view s) {
  // Ten characters of date, the separator and at least nine of time make 20; the length test also
  // covers the read of s[10].
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  return check_date(s.substr(0, 10)) && check_time(s.substr(11));
}

// Reads P, then either weeks alone or date units optionally followed by T and time units. The
// position i is shared with the run lambda, which advances it. Fractions are refused, because a
// dot is no unit letter.
bool check_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::size_t i = 1;
  // Reads number and unit pairs from i until something other than a digit comes up. any reports
  // whether at least one pair was read, so that callers can refuse an empty part. Letters are
  // looked up in units, which sets their order.
  auto run = [&](std::string_view units, bool& any) {
    std::size_t next_unit = 0;
    while (i < s.size() && is_digit(s[i])) {
      std::size_t j = i;
      while (j < s.size() && is_digit(s[j])) ++j;
      if (j >= s.size()) return false;
      // With "YMD", P1Y1D fails: Y is at 0, so next_unit is 1, but D is at 2. The first pair may
      // start at any unit, so P3D passes.
      auto u = units.find(s[j]);
      // Units follow each other without a gap (a year, then a month, then a day).
      if (u == std::string_view::npos || (any && u != next_unit)) return false;
      next_unit = u + 1;
      any = true;
      i = j + 1;
    }
    return true;
  };
  if (i < s.size() && is_digit(s[i])) {
    // A week stands alone.
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    // Text after the W makes this false, so P1W2D is refused.
    if (j < s.size() && s[j] == 'W') return j + 1 == s.size();
  }
  bool date_any = false;
  if (!run("YMD", date_any)) return false;
  // The T decides what M means: months before it, minutes after it. A T with no time unit behind
  // it is refused, even after a date part as in P1YT.
  if (i < s.size() && s[i] == 'T') {
    ++i;
    bool time_any = false;
    if (!run("HMS", time_any) || !time_any) return false;
  } else if (!date_any) {
    return false;
  }
  // run stops without an error at a character that is no digit, so leftovers are caught here.
  return i == s.size();
}

// An A-label ("xn--") must decode to a U-label that IDNA2008 allows: ICU's UTS #46 checks with the
// context and bidi rules, and the code points IDNA2008 disallows by exception although UTS #46 keeps them.
bool check_a_labels(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  struct Idna {
    UIDNA* idna;
    ~Idna() {
      if (idna) uidna_close(idna);
    }
  };
  // Opening the ICU handle is done once per thread, and the destructor closes it when the thread
  // ends. If opening failed, the check refuses the name.
  thread_local Idna idna{nullptr};
  if (!idna.idna) {
    idna.idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_CHECK_CONTEXTO |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
    if (U_FAILURE(status)) return false;
  }
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToUnicodeUTF8(idna.idna, s.data(), static_cast<int32_t>(s.size()), out, sizeof out,
                                      &info, &status);
  // Rule violations are reported in info.errors while status still says success, so both must be
  // looked at. A result that does not fit the buffer is refused too.
  if (U_FAILURE(status) || info.errors != 0 || n < 0 || n >= static_cast<int32_t>(sizeof out)) return false;
  std::string_view decoded(out, static_cast<std::size_t>(n));
  static constexpr std::string_view disallowed[] = {"\u0640", "\u07fa", "\u302e", "\u302f", "\u3031",
                                                    "\u3032", "\u3033", "\u3034", "\u3035", "\u303b"};
  // The comparison is on UTF-8 bytes, where one character's encoding cannot begin in the middle of
  // another's, so a hit is a real occurrence.
  for (auto d : disallowed)
    if (decoded.find(d) != std::string_view::npos) return false;
  return true;
}

// Checks the name label by label for ASCII syntax and asks ICU only when an A-label is present.
// Empty labels are refused, which covers leading, doubled and trailing dots.
bool check_hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    // Hyphens in the third and fourth places are kept for A-labels ("xn--").
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-' &&
        !(label.size() > 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N')))
      return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool has_a_label = false;
  // Looks for xn-- in either case at the start of a label; the same letters further inside a label
  // do not count.
  for (std::size_t i = 0; i + 4 <= s.size(); ++i)
    if ((i == 0 || s[i - 1] == '.') && (s[i] == 'x' || s[i] == 'X') && (s[i + 1] == 'n' || s[i + 1] == 'N') &&
        s[i + 2] == '-' && s[i + 3] == '-')
      has_a_label = true;
  return !has_a_label || check_a_labels(s);
}

bool check_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Counts 16-bit groups and remembers whether :: was seen, which may happen once. The group count
// is judged at the end, when both facts are known.
bool check_ipv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    std::size_t len = i - start;
    if (i < s.size() && s[i] == '.') {
      // A dotted IPv4 tail takes the last two groups.
      if (!check_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      // A single colon at the end has no group after it.
      return false;
    }
  }
  // :: has to stand for at least one group, so at most seven may be written out beside it.
  return compressed ? groups < 8 : groups == 8;
}

bool check_email(std::string_view s) {
  // The last @ is the divider, because a quoted local part may hold an @ itself.
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  auto local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      char c = local[i];
      if (c == '\\') {
        // The backslash takes the next character with it, and that may not be the closing quote:
        // in "a\" the escape reaches index 3 of 4, so nothing would close the string.
        if (++i + 1 >= local.size()) return false;
      } else if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
  } else {
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
      return false;
    static constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~.";
    for (char c : local)
      if (!is_alpha(c) && !is_digit(c) && specials.find(c) == std::string_view::npos) return false;
  }
  // An address in brackets is an IP literal: IPv6 carries the IPv6: prefix, and without it the
  // content must be IPv4.
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    auto inner = domain.substr(1, domain.size() - 2);
    if (inner.starts_with("IPv6:")) return check_ipv6(inner.substr(5));
    return check_ipv4(inner);
  }
  return check_hostname(domain);
}

// Checks shape alone, 8-4-4-4-12 hex digits in either case; version and variant bits are not
// looked at.
bool check_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool check_json_pointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  // A ~ must begin ~0 or ~1, the escapes for ~ and /.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  return true;
}

// Reads a count of levels without leading zeros, an optional index shift such as +1 or -2, and
// then # or a JSON Pointer, which may be empty. A shift that starts with 0 is refused.
bool check_relative_json_pointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start || (i - start > 1 && s[start] == '0') || (i - start == 1 && s[start] == '0')) return false;
  }
  auto rest = s.substr(i);
  return rest == "#" || check_json_pointer(rest);
}

// RFC 3986 (and RFC 3987 with non-ASCII allowed) syntax of a URI or a relative reference.
bool check_uri_like(std::string_view s, bool need_scheme, bool iri) {
  // Tests one component byte by byte; extra lists the characters this component allows on top of
  // the common set. Bytes from 0x80 up pass for IRIs alone, and a % needs two hex digits after it.
  auto pchar_ok = [&](std::string_view part, std::string_view extra) {
    static constexpr std::string_view unreserved_sub = "-._~!$&'()*+,;=:@";
    for (std::size_t i = 0; i < part.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(part[i]);
      if (c == '%') {
        if (i + 2 >= part.size()) return false;
        if (!is_hex(part[i + 1]) || !is_hex(part[i + 2])) return false;
        i += 2;
      } else if (c >= 0x80) {
        if (!iri) return false;
      } else if (!is_alpha(c) && !is_digit(c) && unreserved_sub.find(c) == std::string_view::npos &&
                 extra.find(c) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  std::string_view rest = s;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    if (!pchar_ok(rest.substr(h + 1), "/?")) return false;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (!pchar_ok(rest.substr(q + 1), "/?")) return false;
    rest = rest.substr(0, q);
  }
  bool has_scheme = false;
  if (auto c = rest.find(':'); c != std::string_view::npos) {
    auto slash = rest.find('/');
    // A colon belongs to a scheme only when it comes before the first slash; in ./a:b it is part
    // of the path.
    if (slash == std::string_view::npos || c < slash) {
      auto scheme = rest.substr(0, c);
      if (scheme.empty() || !is_alpha(scheme[0])) return false;
      for (char ch : scheme)
        if (!is_alpha(ch) && !is_digit(ch) && ch != '+' && ch != '-' && ch != '.') return false;
      has_scheme = true;
      rest = rest.substr(c + 1);
    }
  }
  if (need_scheme && !has_scheme) return false;
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Everything before the @ is user information and is taken off first, since it may hold colons
    // that would look like a port.
    if (auto at = authority.find('@'); at != std::string_view::npos) {
      if (!pchar_ok(authority.substr(0, at), "")) return false;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return false;
      auto literal = authority.substr(1, close - 1);
      if (!(literal.starts_with("v") || literal.starts_with("V")) && !check_ipv6(literal)) return false;
      // The literal has been dealt with, so an empty host passes the checks further down.
      host = {};
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char ch : port)
      if (!is_digit(ch)) return false;
    // pchar_ok lets : and @ through, as paths need them, so the host has to refuse them itself.
    for (char ch : host)
      if (ch == ':' || ch == '@') return false;
    if (!pchar_ok(host, "")) return false;
  }
  // In a relative reference the first segment may not hold a colon (it would read as a scheme).
  return pchar_ok(rest, "/");
}

}  // namespace

// The names are compared exactly, including case. For regex the compiled pattern is thrown away;
// what counts is whether translation and compilation succeed.
bool check_format(std::string_view f, std::string_view s) {
  if (f == "date-time") return check_date_time(s);
  if (f == "date") return check_date(s);
  if (f == "time") return check_time(s);
  if (f == "duration") return check_duration(s);
  if (f == "email") return check_email(s);
  if (f == "hostname") return check_hostname(s);
  if (f == "ipv4") return check_ipv4(s);
  if (f == "ipv6") return check_ipv6(s);
  if (f == "uri") return check_uri_like(s, true, false);
  if (f == "uri-reference") return check_uri_like(s, false, false);
  if (f == "iri") return check_uri_like(s, true, true);
  if (f == "iri-reference") return check_uri_like(s, false, true);
  if (f == "uuid") return check_uuid(s);
  if (f == "regex") return EcmaRegex::compile(s).has_value();
  if (f == "json-pointer") return check_json_pointer(s);
  if (f == "relative-json-pointer") return check_relative_json_pointer(s);
  return true;
}

}  // namespace zu::core

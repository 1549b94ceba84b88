// The strict JSON parser: recursive descent over the bytes, texts copied in runs between escapes.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/json_members.hpp"
#include "core/json/number.hpp"
#include "core/json/text_scan.hpp"
#include "core/json/utf8.hpp"

namespace zu::core {

namespace {

// Turns JSON text into a JsonValue, or into an error with a code and a line number. A Parser moves
// p_ forward over the bytes; value() picks the rule for the next byte, and lists and objects call
// it again one level deeper. A rule that refuses has fail() fill error_ and returns false up to
// run(), which hands the error out. Given a set of kept names, kept_object() builds just those
// top-level members while skip() checks the rest, with SeenKeys finding the repeated keys that a
// built object would have found itself.
constexpr int kMaxDepth = 512;
constexpr std::uint64_t kParseTwo53 = 9007199254740992ULL;

// One comparison does for both bounds: a byte below '0' wraps round to a large unsigned value, as
// '/' does to 255.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The second test returns early for everything from U+00A1 to U+05FF except the soft hyphen, so
// common text skips the long list. The mask 0xFFFE catches the last two code points of every
// plane, such as U+1FFFF.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
  if (c < 0x600) return false;
  return (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
         c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

// A key as the duplicate message shows it: quoted, with the escapes a reader can type back.
std::string quote_key(std::string_view key) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < key.size();) {
    Utf8Step step = decode_utf8(key, i);
    char32_t c = step.value;
    // Validity is tested before the value, because a stray byte decodes to 0xDC00 plus itself,
    // which is no character of the key. Byte 0xFF is shown as \xff.
    if (!step.valid) {
      unsigned char byte = static_cast<unsigned char>(key[i]);
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0) {
      out += "\\0";
    } else if (is_unprintable(c)) {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      out.append(key.substr(i, step.length));
    }
    i += step.length;
  }
  out += '"';
  return out;
}

// Whether a decimal literal that a float cannot hold is too large (rather than too small) for one.
bool too_large(const char* digits, const char* end) {
  // Works out the power of ten of the first nonzero digit; its sign is enough, as the caller
  // already knows the literal is out of range. 1e400 gives 1 - 1 - 0 + 400, which is too large;
  // 0.001e-400 gives 1 - 1 - 3 - 400, which is too small.
  long long int_digits = 0;
  long long first_nonzero = -1;
  long long index = 0;
  const char* q = digits;
  bool in_fraction = false;
  for (; q < end && *q != 'e' && *q != 'E'; ++q) {
    if (*q == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_digits;
    if (first_nonzero < 0 && *q != '0') first_nonzero = index;
    ++index;
  }
  if (first_nonzero < 0) return false;
  long long exp = 0;
  bool negative = false;
  if (q < end) {
    ++q;
    // The literal has passed the grammar in number(), so at least one digit follows the exponent
    // mark and its sign.
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    // The cap keeps a very long exponent from overflowing the sum.
    for (; q < end; ++q) exp = std::min(exp * 10 + (*q - '0'), 1'000'000'000LL);
  }
  if (negative) exp = -exp;
  return int_digits - 1 - first_nonzero + exp > 0;
}

// The keys one object has shown so far, for the repeated-key check of objects that are not built.
// Keys are views: of the text itself when written without escapes, else of a decoded copy kept here.
struct SeenKeys {
  static constexpr std::size_t kFew = 16;
  std::vector<std::string_view> keys;
  // List nodes do not move when more are added, so the views in `keys` stay valid; strings in a
  // growing vector would move and leave them dangling.
  std::forward_list<std::string> decoded;  // allocates nothing until a key has an escape
  // Zero marks an empty slot, which is why indexes are stored one higher.
  std::vector<std::uint32_t> table;  // open addressing over `keys`, index + 1; used past a few keys
  bool hashed = false;
  // The program writes members sorted: while each key is above the last, none can repeat.
  bool ascending = true;

  void clear() {
    keys.clear();
    if (!decoded.empty()) decoded.clear();
    hashed = false;  // the table is made anew when next needed
    ascending = true;
  }
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  // Sorted keys mostly differ in their first byte.
  static bool below(std::string_view a, std::string_view b) {
    // Bytes are compared as unsigned to agree with std::string_view's own order; a signed
    // comparison here would put bytes from 0x80 up before ASCII and break the ascending test.
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }
  // Whether `key` is new; false when it was seen before.
  bool insert(std::string_view key) {
    // Checks in three stages: against the last key while keys ascend, then by a linear search,
    // then through the hash table once there are more than kFew keys. A key equal to the last is
    // not above it, so it ends the ascending stage and is found by the search that follows.
    if (ascending) {
      if (keys.empty() || below(keys.back(), key)) {
        keys.push_back(key);
        return true;
      }
      ascending = false;
      // Keys taken in while ascending were not hashed, so the table is built from them before this
      // key is looked up.
      if (keys.size() > kFew) rehash(64);
    }
    if (!hashed) {
      for (std::string_view k : keys)
        if (k == key) return false;
      keys.push_back(key);
      if (keys.size() > kFew) rehash(64);
      return true;
    }
    // The table size is a power of two, so the mask replaces a division. The probe ends because
    // the table is kept at most half full.
    const std::size_t mask = table.size() - 1;
    for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      if (table[at] == 0) {
        keys.push_back(key);
        table[at] = static_cast<std::uint32_t>(keys.size());
        // The 33rd key in a table of 64 slots makes it grow to 128.
        if (keys.size() * 2 > table.size()) rehash(table.size() * 2);
        return true;
      }
      if (keys[table[at] - 1] == key) return false;
    }
  }
  // `size` must be a power of two. With 100 keys a request for 64 is doubled to 256, the first
  // size that holds twice the keys.
  void rehash(std::size_t size) {
    while (size < keys.size() * 2) size *= 2;
    table.assign(size, 0u);  // keeps its room, but an earlier wide object's size does not stay
    hashed = true;
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::size_t at = hash(keys[i]) & mask;
      while (table[at] != 0) at = (at + 1) & mask;
      table[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
};

// Each thread's seen-key tables, lent to one parser at a time: a log is read a line at a time, and
// the tables keep their room from one line to the next.
thread_local std::vector<std::unique_ptr<SeenKeys>> spare_seen_keys;

class Parser {
 public:
  Parser(std::string_view text, const JsonParseOptions& options)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), options_(options),
        seen_(std::exchange(spare_seen_keys, {})) {}
  // The tables are cleared before they go back, as their views point into a text that may not
  // outlive the parser. A second parser alive on the same thread starts with no tables, and the
  // larger of the two sets is what stays.
  ~Parser() {
    for (auto& seen : seen_) seen->clear();
    if (seen_.size() > spare_seen_keys.size()) spare_seen_keys = std::move(seen_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  // `kept` is held as a view, so the names must outlive the parser.
  Parser(std::string_view text, std::span<const std::string_view> kept) : Parser(text, JsonParseOptions{}) {
    kept_ = kept;
    keeping_ = true;
  }

  std::expected<JsonValue, JsonError> run() {
    JsonValue out;
    skip_ws();
    // Kept names apply to a top-level object; any other value is built whole.
    const bool parsed = keeping_ && p_ < end_ && *p_ == '{' ? kept_object(out) : value(out, 0);
    if (!parsed) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail(p_, "text after the JSON value");
      return std::unexpected(std::move(error_));
    }
    return out;
  }

 private:
  // Returns false so that a rule can refuse with `return fail(...)`. The line is counted from the
  // start of the text here, which spares the successful path from tracking it.
  bool fail(const char* at, std::string_view clause, std::string_view code = "invalid_json") {
    std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, at, '\n'));
    error_.code = code;
    error_.message = "line " + std::to_string(line) + ": ";
    error_.message += clause;
    return false;
  }

  [[gnu::always_inline]] void skip_ws() {
    // Compact text has none between its tokens.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        ++p_;
      else
        break;
    }
  }

  // Does not look at what follows the word: in `[truex]` the word matches and the list then
  // refuses the x.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return fail(p_, "not a JSON value");
  }

  bool value(JsonValue& out, int depth) {
    // The limit bounds the recursion. The outermost value has depth 0, so 513 nested lists pass,
    // and a value inside the innermost is refused.
    if (depth > kMaxDepth) return fail(p_, "nested too deeply");
    if (p_ == end_) return fail(p_, "a value is missing");
    switch (*p_) {
      case '"': {
        std::string s;
        if (!text(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case '[': return list(out, depth);
      case '{': return object(out, depth);
      case 't':
        if (!literal("true")) return false;
        out = JsonValue(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = JsonValue(false);
        return true;
      // Leaves `out` untouched, so callers must pass one that is already null.
      case 'n': return literal("null");
      case 'I':
      case 'N': return fail(p_, "NaN and infinities are not values", "non_finite_number");
      case '-':
        // Without this test -Infinity would be reported as a malformed number.
        if (end_ - p_ >= 9 && std::memcmp(p_, "-Infinity", 9) == 0)
          return fail(p_, "NaN and infinities are not values", "non_finite_number");
        return number(out);
      default:
        if (is_digit(*p_)) return number(out);
        return fail(p_, "not a JSON value");
    }
  }

  bool list(JsonValue& out, int depth) {
    ++p_;
    skip_ws();
    out = JsonValue(JsonList{});
    // The reference points into `out`, which must not be assigned again while the items are read.
    JsonList& items = out.as_list();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // After a comma a value is required, so `[1,]` is refused at the bracket. The list does not
      // grow while its last item is being filled, so the reference to that item holds.
      if (!value(items.emplace_back(), depth + 1)) return false;
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return fail(p_, "expected `,` or `]`");
    }
  }

  bool object(JsonValue& out, int depth) {
    ++p_;
    skip_ws();
    out = JsonValue(JsonObject{});
    JsonObject& members = out.as_object();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      // This also refuses a comma before the closing brace, as in `{"a":1,}`.
      if (p_ == end_ || *p_ != '"') return fail(p_, "an object key must be a string");
      std::string key;
      if (!text(key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail(p_, "expected `:`");
      ++p_;
      skip_ws();
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (inserted) {
        // No member is added to this object until the value is complete, so `it` stays valid
        // through the recursion.
        if (!value(it.value(), depth + 1)) return false;
      } else if (depth >= options_.repeated_keys_from_depth) {
        // Emptied first because reading `null` writes nothing; otherwise the earlier value would
        // survive a later null.
        it.value() = JsonValue();
        if (!value(it.value(), depth + 1)) return false;
      } else {
        // The value comes first: an error inside it is met before the repeated key is.
        JsonValue ignored;
        if (!value(ignored, depth + 1)) return false;
        return fail(p_, "the key " + quote_key(it->first) + " appears twice", "duplicate_key");
      }
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return fail(p_, "expected `,` or `}`");
    }
  }

  // Walks the JSON grammar first, then converts. Integers take a short path up to 2^53 and
  // check_integer_range beyond it; a fraction or an exponent makes the literal a float.
  bool number(JsonValue& out) {
    const char* start = p_;
    const char* q = p_;
    bool negative = *q == '-';
    if (negative) ++q;
    const char* digits = q;
    if (q == end_ || !is_digit(*q)) return fail(start, "a malformed number");
    if (*q == '0') {
      ++q;
      // A zero may not be followed by another digit, so 01 is refused while 0, 0.5 and 0e1 pass.
      if (q < end_ && is_digit(*q)) return fail(start, "a malformed number");
    } else {
      while (q < end_ && is_digit(*q)) ++q;
    }
    const char* int_end = q;
    bool is_float = false;
    if (q < end_ && *q == '.') {
      ++q;
      if (q == end_ || !is_digit(*q)) return fail(start, "a malformed number");
      while (q < end_ && is_digit(*q)) ++q;
      is_float = true;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !is_digit(*q)) return fail(start, "a malformed number");
      while (q < end_ && is_digit(*q)) ++q;
      is_float = true;
    }
    p_ = q;
    std::string_view literal(start, q - start);
    if (!is_float) {
      // Sixteen digits cannot overflow the 64-bit sum, and 2^53 itself has sixteen.
      // 9007199254740993 also enters here but fails the next test and goes on to the full check.
      if (int_end - digits <= 16) {
        std::uint64_t v = 0;
        for (const char* d = digits; d < int_end; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
        if (v <= kParseTwo53) {
          // Minus zero takes the other branch and becomes plain 0.
          if (negative && v != 0)
            out = JsonValue(-static_cast<std::int64_t>(v));
          else
            out = JsonValue(v);
          return true;
        }
      }
      auto checked = check_integer_range(literal);
      if (!checked) return fail(start, checked.error().message, checked.error().code);
      out = std::move(*checked);
      return true;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, q, d);
    // std::from_chars reports overflow and underflow with the same code and leaves d unchanged, so
    // the digits have to tell the two apart.
    if (ec == std::errc::result_out_of_range) {
      if (too_large(digits, q))
        return fail(start, literal_excerpt(literal) + " is too large for a number", "number_overflow");
      d = 0;  // an underflow reads as zero, of either sign
    } else if (ec != std::errc() || end != q) {
      return fail(start, "a malformed number");
    }
    // By default 1.0 and 1e3 become the integers 1 and 1000; with written_floats_stay_floats they
    // remain floats.
    out = !options_.written_floats_stay_floats && is_small_integral(d) ? integral_number(d) : JsonValue::float_unchecked(d);
    return true;
  }

  // A text from its opening quote; the common case without escapes is one copy. Unbuilt, only checked.
  template <bool Build = true>
  bool text(std::string& out) {
    ++p_;
    const char* run = p_;
    // The scan stops at a quote, a backslash, a control byte or the end, so once the first, third
    // and last are ruled out in the loop below, the byte must be a backslash.
    const char* q = scan_text_run(p_, end_);
    if (q < end_ && *q == '"') {
      if constexpr (Build) out.assign(run, q);
      p_ = q + 1;
      return true;
    }
    if constexpr (Build) out.assign(run, q);
    for (;;) {
      if (q == end_) return fail(end_, "an unterminated string");
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') {
        p_ = q + 1;
        return true;
      }
      if (c < 0x20) return fail(q, "a control character in a string");
      ++q;  // the backslash
      if (q == end_) return fail(end_, "an unterminated string");
      char escape = *q++;
      switch (escape) {
        case '"':
        case '\\':
        case '/': push<Build>(out, escape); break;
        case 'b': push<Build>(out, '\b'); break;
        case 'f': push<Build>(out, '\f'); break;
        case 'n': push<Build>(out, '\n'); break;
        case 'r': push<Build>(out, '\r'); break;
        case 't': push<Build>(out, '\t'); break;
        case 'u': {
          char32_t unit = 0;
          // hex4 checks that four bytes remain, so q may advance by four after it succeeds.
          if (!hex4(q, unit)) return false;
          q += 4;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u')
              return fail(q, "a lone surrogate", "lone_surrogate");
            q += 2;
            char32_t low = 0;
            if (!hex4(q, low)) return false;
            q += 4;
            if (low < 0xDC00 || low > 0xDFFF) return fail(q, "a lone surrogate", "lone_surrogate");
            unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail(q, "a lone surrogate", "lone_surrogate");
          }
          if constexpr (Build) append_utf8(out, unit);
          break;
        }
        default: return fail(q, "an unknown escape");
      }
      // The plain bytes after an escape are appended as one run, and the loop then looks at the
      // byte that ended it.
      run = q;
      q = scan_text_run(q, end_);
      if constexpr (Build) out.append(run, q);
    }
  }

  template <bool Build>
  static void push(std::string& out, char c) {
    if constexpr (Build) out += c;
  }

  // Objects at the same depth are read one after another, so they share a table, cleared for each.
  // The tables sit behind pointers because seen_ may grow for a deeper object while an outer one
  // still holds its reference.
  SeenKeys& seen_at(int depth) {
    const auto at = static_cast<std::size_t>(depth);
    while (seen_.size() <= at) seen_.push_back(std::make_unique<SeenKeys>());
    SeenKeys& seen = *seen_[at];
    seen.clear();
    return seen;
  }

  // An object's next key and its colon, as a view that lives as long as `seen`'s object; false on a
  // refusal.
  bool member_key_view(std::string_view& key, SeenKeys& seen) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return fail(p_, "an object key must be a string");
    const char* run = p_ + 1;
    const char* q = scan_text_run(run, end_);
    if (q < end_ && *q == '"') {
      key = std::string_view(run, static_cast<std::size_t>(q - run));
      p_ = q + 1;
    } else {
      // p_ is still at the opening quote, so text() reads the key again from its start, decoding
      // the escapes or reporting what is wrong with it.
      std::string& copy = seen.decoded.emplace_front();
      if (!text(copy)) return false;
      key = copy;
    }
    skip_ws();
    if (p_ == end_ || *p_ != ':') return fail(p_, "expected `:`");
    ++p_;
    skip_ws();
    return true;
  }

  // After a member: true to go on to the next one, false at the end (`done`) or on a refusal.
  bool next_member(bool& done) {
    skip_ws();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      return true;
    }
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      done = true;
      return false;
    }
    return fail(p_, "expected `,` or `}`");
  }

  bool repeated(std::string_view key) {
    return fail(p_, "the key " + quote_key(key) + " appears twice", "duplicate_key");
  }

  // The checks of `value`, with nothing built but the scalars, which allocate nothing.
  bool skip(int depth) {
    if (depth > kMaxDepth) return fail(p_, "nested too deeply");
    if (p_ == end_) return fail(p_, "a value is missing");
    switch (*p_) {
      case '"': return text<false>(unbuilt_);
      case '[': {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!skip(depth + 1)) return false;
          skip_ws();
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            skip_ws();
            continue;
          }
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
          }
          return fail(p_, "expected `,` or `]`");
        }
      }
      case '{': return skip_object(depth);
      default: {
        JsonValue scalar;
        return value(scalar, depth);
      }
    }
  }

  bool skip_object(int depth) {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Where a later key takes an earlier one's place, nothing need be remembered.
    const bool refuse_repeats = depth < options_.repeated_keys_from_depth;
    SeenKeys& seen = seen_at(depth);
    for (bool done = false;;) {
      std::string_view key;
      if (!member_key_view(key, seen)) return false;
      // The result is held until the value has been read, so an error inside the value is reported
      // before the repeated key, as in object(). Deeper objects use other tables, so `key` is
      // still valid then.
      const bool fresh = !refuse_repeats || seen.insert(key);
      if (!skip(depth + 1)) return false;
      if (!fresh) return repeated(key);
      if (!next_member(done)) return done;
    }
  }

  // Most keys differ from every kept name in their length or first byte.
  bool is_kept(std::string_view key) const {
    for (std::string_view name : kept_)
      if (name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key) return true;
    return false;
  }

  // The top-level object with only the kept members built.
  bool kept_object(JsonValue& out) {
    ++p_;
    skip_ws();
    out = JsonValue(JsonObject{});
    JsonObject& members = out.as_object();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // At most one member is built for each kept name.
    members.reserve(kept_.size());
    SeenKeys& seen = seen_at(0);
    for (bool done = false;;) {
      std::string_view key;
      if (!member_key_view(key, seen)) return false;
      // Every key is recorded, kept or not, so a repeat among the skipped members is refused too.
      const bool fresh = seen.insert(key);
      // The top level has depth 0, so repeats are refused here whenever the allowed depth starts
      // above it.
      const bool duplicate_refused = !fresh && options_.repeated_keys_from_depth > 0;
      if (!is_kept(key)) {
        if (!skip(1)) return false;
      } else if (duplicate_refused) {
        // The value is read to find any error inside it and is then dropped, as the key is refused
        // below.
        JsonValue ignored;
        if (!value(ignored, 1)) return false;
      } else {
        JsonValue& slot = members[std::string(key)];
        // A permitted repeat finds the earlier value here, and a null would not overwrite it.
        slot = JsonValue();
        if (!value(slot, 1)) return false;
      }
      if (duplicate_refused) return repeated(key);
      if (!next_member(done)) return done;
    }
  }

  bool hex4(const char* q, char32_t& unit) {
    if (end_ - q < 4) return fail(end_, "a short \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(q[i]);
      if (h < 0) return fail(q + 4, "a bad \\u escape");
      unit = unit * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  // Kept for counting lines when an error is reported.
  const char* begin_;
  // The next unread byte; it must be compared with end_ before it is read, since the text need not
  // end in a null byte.
  const char* p_;
  const char* end_;
  JsonParseOptions options_;
  JsonError error_;
  std::span<const std::string_view> kept_;  // with `keeping_`, the top-level members built
  bool keeping_ = false;
  std::vector<std::unique_ptr<SeenKeys>> seen_;  // by depth: one object open at each
  std::string unbuilt_;        // never written
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text, JsonParseOptions{}).run();
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonParseOptions& options) {
  return Parser(text, options).run();
}

std::expected<JsonValue, JsonError> parse_json_members(std::string_view text,
                                                       std::span<const std::string_view> kept) {
  auto parsed = Parser(text, kept).run();
  // Anything but an object was built whole, so it is not marked.
  if (parsed && parsed->is_object()) parsed->mark_members_only(kept);
  return parsed;
}

#ifndef NDEBUG
void JsonValue::missing_member(std::string_view key) const {
  // A kept name that is absent was missing from the text itself, which is an ordinary result. Any
  // other name was skipped in parsing, so its absence would say nothing about the text, and the
  // program stops.
  for (std::string_view name : *kept_)
    if (name == key) return;
  std::string names;
  for (std::string_view name : *kept_) names += (names.empty() ? "" : ", ") + std::string(name);
  // The key is a view without a terminating null, so its length is passed along.
  std::fprintf(stderr, "member \"%.*s\" read from a record parsed with only its kept members (%s)\n",
               static_cast<int>(key.size()), key.data(), names.c_str());
  std::abort();
}
#endif

}  // namespace zu::core

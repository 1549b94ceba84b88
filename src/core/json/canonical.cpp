// Canonical and indented JSON text, and the UTF-16 order of object keys.

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

#include "core/json/json.hpp"
#include "core/json/text_scan.hpp"
#include "core/json/utf8.hpp"

namespace zu::core {

namespace {

constexpr std::uint64_t kTwo63 = 1ULL << 63;

inline char16_t first_unit(char32_t v) {
  return v < 0x10000 ? char16_t(v) : char16_t(0xD800 + ((v - 0x10000) >> 10));
}
inline char16_t second_unit(char32_t v) { return char16_t(0xDC00 + ((v - 0x10000) & 0x3FF)); }

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes values; one scratch list of member pointers serves every object on the way down.
class Writer {
 public:
  // With a flush, the buffer is handed over and emptied whenever it passes a bound, so a large value
  // is never held as one text. A flush that answers false stops the writing.
  Writer(std::string& out, bool pretty, std::function<bool(std::string&)> flush = {}, bool sorted = true)
      : out_(out), pretty_(pretty), sorted_members_(sorted), flush_(std::move(flush)) {
    // Room for a few small objects inside one another at once: a digest of a small object is written
    // for every instance of a plan, and growing the list by doubling would allocate each time.
    if (sorted_members_) sorted_.reserve(16);
  }

  // False when a flush stopped the writing.
  bool finish() {
    if (flush_ && !stopped_ && !out_.empty()) stopped_ = !flush_(out_);
    return !stopped_;
  }

  // A top-level member whose list is made item by item while it is written.
  struct MadeList {
    std::string_view name;
    const std::function<std::optional<JsonValue>()>* next;
  };
  void make_list_of(MadeList made) { made_ = made; }

  void value(const JsonValue& v, int depth) {
    if (stopped_) return;
    switch (v.kind()) {
      case JsonKind::Null: out_ += "null"; return;
      case JsonKind::Bool: out_ += v.as_bool() ? "true" : "false"; return;
      case JsonKind::Number: number(v); return;
      case JsonKind::Text: write_canonical_string(out_, v.as_text()); return;
      case JsonKind::List: list(v.as_list(), depth); return;
      case JsonKind::Object: object(v.as_object(), depth); return;
    }
  }

 private:
  void number(const JsonValue& v) {
    if (v.is_u64()) {
      std::uint64_t u = v.as_u64();
      if (u < kTwo63)
        append_integer(out_, u);
      else
        write_number(out_, static_cast<double>(u));
    } else if (v.is_i64()) {
      append_integer(out_, v.as_i64());
    } else {
      write_number(out_, v.as_f64());
    }
  }

  void indent(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth), ' ');
  }

  // The layout of list(), each item let go once written.
  void made_list(const std::function<std::optional<JsonValue>()>& next, int depth) {
    std::optional<JsonValue> item = next();
    if (!item) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (bool first = true; item; item = next(), first = false) {
      if (!first) out_ += ',';
      if (pretty_) indent(depth + 1);
      value(*item, depth + 1);
      maybe_flush();
      if (stopped_) return;
    }
    if (pretty_) indent(depth);
    out_ += ']';
  }

  void list(const JsonList& items, int depth) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const JsonValue& item : items) {
      if (!first) out_ += ',';
      first = false;
      if (pretty_) indent(depth + 1);
      value(item, depth + 1);
      maybe_flush();
      if (stopped_) return;
    }
    if (pretty_) indent(depth);
    out_ += ']';
  }

  void object(const JsonObject& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    if (!sorted_members_) {
      out_ += '{';
      bool first = true;
      for (const JsonMember& m : members) {
        if (!first) out_ += ',';
        first = false;
        if (pretty_) indent(depth + 1);
        write_canonical_string(out_, m.first);
        out_ += pretty_ ? ": " : ":";
        value(m.second, depth + 1);
        maybe_flush();
        if (stopped_) return;
      }
      if (pretty_) indent(depth);
      out_ += '}';
      return;
    }
    std::size_t base = sorted_.size();
    for (const JsonMember& m : members) sorted_.push_back(&m);
    auto less = [](const JsonMember* a, const JsonMember* b) {
      const std::string& x = a->first;
      const std::string& y = b->first;
      // Most keys differ in their first byte, and ASCII orders the same in bytes and code units.
      if (!x.empty() && !y.empty() && x[0] != y[0] && static_cast<unsigned char>(x[0] | y[0]) < 0x80)
        return x[0] < y[0];
      return compare_utf16(x, y) < 0;
    };
    auto begin = sorted_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!std::is_sorted(begin, sorted_.end(), less)) std::sort(begin, sorted_.end(), less);
    out_ += '{';
    for (std::size_t i = base; i < sorted_.size(); ++i) {
      // The list may grow (and move) below this object, so members are reached by index.
      const JsonMember* m = sorted_[i];
      if (i != base) out_ += ',';
      if (pretty_) indent(depth + 1);
      write_canonical_string(out_, m->first);
      out_ += pretty_ ? ": " : ":";
      if (made_ && depth == 0 && m->first == made_->name)
        made_list(*made_->next, depth + 1);
      else
        value(m->second, depth + 1);
      maybe_flush();
      if (stopped_) {
        sorted_.resize(base);
        return;
      }
    }
    sorted_.resize(base);
    if (pretty_) indent(depth);
    out_ += '}';
  }

  void maybe_flush() {
    if (flush_ && !stopped_ && out_.size() >= kFlushBytes) stopped_ = !flush_(out_);
  }

  static constexpr std::size_t kFlushBytes = 64 * 1024;
  std::string& out_;
  bool pretty_;
  bool sorted_members_;
  std::function<bool(std::string&)> flush_;
  bool stopped_ = false;
  std::vector<const JsonMember*> sorted_;
  std::optional<MadeList> made_;
};

// An upper bound of the text's size for most values (escapes aside), so the buffer is allocated once.
std::size_t size_hint(const JsonValue& v, std::size_t depth, bool pretty) {
  switch (v.kind()) {
    case JsonKind::Null:
    case JsonKind::Bool: return 5;
    case JsonKind::Number: return 24;
    case JsonKind::Text: return v.as_text().size() + 2;
    case JsonKind::List: {
      std::size_t n = 2 + (pretty ? depth + 1 : 0);
      for (const JsonValue& item : v.as_list())
        n += 1 + (pretty ? depth + 2 : 0) + size_hint(item, depth + 1, pretty);
      return n;
    }
    case JsonKind::Object: {
      std::size_t n = 2 + (pretty ? depth + 1 : 0);
      for (const auto& [key, item] : v.as_object())
        n += key.size() + 4 + (pretty ? depth + 3 : 0) + size_hint(item, depth + 1, pretty);
      return n;
    }
  }
  return 0;
}

}  // namespace

void write_canonical_to(const JsonValue& value, const std::function<void(std::string&)>& sink) {
  // Grown as the text needs, up to the flush bound: most values hashed are small, and a flush-sized
  // buffer taken and freed for each is a large allocation every time.
  std::string buffer;
  Writer writer(buffer, false, [&](std::string& text) {
    sink(text);
    text.clear();
    return true;
  });
  writer.value(value, 0);
  writer.finish();
}

std::strong_ordering compare_utf16(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i =
      static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
  auto continuation = [](std::string_view s, std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  if (!continuation(a, i) && !continuation(b, i)) {
    // i starts a character in both, so the texts agree on every character before it.
    if (i == n) return a.size() <=> b.size();
    auto ua = static_cast<unsigned char>(a[i]);
    auto ub = static_cast<unsigned char>(b[i]);
    if (ua < 0x80 && ub < 0x80) return ua <=> ub;
  } else {
    // Back up to the start of the character that holds the first difference.
    while (i > 0 && continuation(a, --i)) {
    }
  }
  while (i < a.size() && i < b.size()) {
    Utf8Step x = decode_utf8(a, i);
    Utf8Step y = decode_utf8(b, i);
    if (x.value != y.value) {
      char16_t fx = first_unit(x.value), fy = first_unit(y.value);
      if (fx != fy) return fx <=> fy;
      return second_unit(x.value) <=> second_unit(y.value);
    }
    i += x.length;
  }
  return (a.size() - i) <=> (b.size() - i);
}

void write_canonical_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* run = p;
    p = scan_text_run(p, end);
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out += '"';
}

bool write_compact_while(const JsonValue& value, const std::function<bool(std::string&)>& sink) {
  std::string buffer;
  buffer.reserve(72 * 1024);
  Writer writer(
      buffer, false,
      [&](std::string& text) {
        bool more = sink(text);
        text.clear();
        return more;
      },
      false);
  writer.value(value, 0);
  return writer.finish();
}

void write_compact_to(const JsonValue& value, const std::function<void(std::string&)>& sink) {
  write_compact_while(value, [&](std::string& text) {
    sink(text);
    return true;
  });
}

void write_compact(std::string& out, const JsonValue& value) { Writer(out, false, {}, false).value(value, 0); }

std::string compact_json(const JsonValue& value) {
  std::string out;
  out.reserve(size_hint(value, 0, false));
  write_compact(out, value);
  return out;
}

void write_canonical(std::string& out, const JsonValue& value) { Writer(out, false).value(value, 0); }

std::string canonical_json(const JsonValue& value) {
  std::string out;
  out.reserve(size_hint(value, 0, false));
  write_canonical(out, value);
  return out;
}

std::string pretty_json(const JsonValue& value) {
  std::string out;
  out.reserve(size_hint(value, 0, true));
  Writer(out, true).value(value, 0);
  return out;
}

void write_pretty_with_list_to(JsonObject top, std::string_view name,
                               const std::function<std::optional<JsonValue>()>& next,
                               const std::function<void(std::string&)>& sink) {
  top.insert_or_assign(std::string(name), JsonValue(JsonList{}));  // holds the member's place in the order
  std::string buffer;
  buffer.reserve(72 * 1024);
  Writer writer(buffer, true, [&](std::string& text) {
    sink(text);
    text.clear();
    return true;
  });
  writer.make_list_of({name, &next});
  writer.value(JsonValue(std::move(top)), 0);
  writer.finish();
}

std::string pretty_json_in_order(const JsonValue& value) {
  std::string out;
  out.reserve(size_hint(value, 0, true));
  Writer(out, true, {}, false).value(value, 0);
  return out;
}

}  // namespace zu::core

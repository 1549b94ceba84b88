#pragma once
// The program-wide JSON value: null, bool, number (u64, i64 or finite f64), text, list, and an object
// that keeps insertion order and looks keys up in constant time.

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

namespace zu::core {

// The error of the JSON functions: a static snake_case code and a finished message.
struct JsonError {
  std::string_view code;
  std::string message;
};

class JsonValue;

struct JsonKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct JsonKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using JsonList = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = tsl::ordered_map<std::string, JsonValue, JsonKeyHash, JsonKeyEqual, std::allocator<JsonMember>,
                                    std::vector<JsonMember>>;

enum class JsonKind : std::uint8_t { Null, Bool, Number, Text, List, Object };

class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  // Integers: a non-negative value is held unsigned, a negative one signed.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonList l) : v_(std::move(l)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  // A float held as it is. Callers that need the number rules (integral values within 2^53 become
  // integers, no NaN or infinity) go through number_from_f64.
  static JsonValue float_unchecked(double d) {
    JsonValue j;
    j.v_ = d;
    return j;
  }

  JsonKind kind() const noexcept {
    switch (v_.index()) {
      case 0: return JsonKind::Null;
      case 1: return JsonKind::Bool;
      case 2: case 3: case 4: return JsonKind::Number;
      case 5: return JsonKind::Text;
      case 6: return JsonKind::List;
      default: return JsonKind::Object;
    }
  }
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return v_.index() == 1; }
  bool is_number() const noexcept { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_u64() const noexcept { return v_.index() == 2; }
  bool is_i64() const noexcept { return v_.index() == 3; }
  bool is_f64() const noexcept { return v_.index() == 4; }
  bool is_integer() const noexcept { return is_u64() || is_i64(); }
  bool is_text() const noexcept { return v_.index() == 5; }
  bool is_list() const noexcept { return v_.index() == 6; }
  bool is_object() const noexcept { return v_.index() == 7; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double (integers above 2^53 round to the nearest float).
  double number_as_double() const {
    if (is_u64()) return static_cast<double>(as_u64());
    if (is_i64()) return static_cast<double>(as_i64());
    return as_f64();
  }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  std::string& as_text() { return std::get<std::string>(v_); }
  const JsonList& as_list() const { return std::get<JsonList>(v_); }
  JsonList& as_list() { return std::get<JsonList>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Member lookup; null when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& o = as_object();
    auto it = o.find(key);
    if (it != o.end()) return &it->second;
#ifndef NDEBUG
    if (kept_) missing_member(key);
#endif
    return nullptr;
  }

  // Set by the members-only parse on the object it built from the members in `kept` alone (which must
  // outlive it). With assertions on, a lookup of an absent member outside that list ends the program
  // naming it: the reader would take a member the record holds for a missing one.
  void mark_members_only(std::span<const std::string_view> kept) noexcept {
#ifndef NDEBUG
    kept_ = kept;
#else
    (void)kept;
#endif
  }

  // Calls f with the payload: std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
  // JsonList or JsonObject.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }

  // Structural equality: same kind and payload; numbers by representation and value; objects as
  // sets of members (insertion order is not compared).
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonList, JsonObject> v_;
#ifndef NDEBUG
  void missing_member(std::string_view key) const;
  std::optional<std::span<const std::string_view>> kept_;
#endif
};

inline bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end() || !(it->second == v)) return false;
    }
    return true;
  }
  return a.v_ == b.v_;
}

// A separate deep copy in the writer's number forms: a non-negative integer becomes unsigned, a
// float that is not finite becomes null. Member order is kept.
JsonValue to_json_value(const JsonValue& value);

// A list of the texts, in their order.
JsonValue text_list(const std::vector<std::string>& texts);

// Strict parsing: every refusal is "line N: clause" with a stable code.
std::expected<JsonValue, JsonError> parse_json(std::string_view text);
struct JsonParseOptions {
  // Objects nested at least this deep (the top-level value is depth 0) take a repeated key's later
  // value in the first one's place instead of refusing the text: for documents whose maps, unlike
  // their records, let a later entry win.
  int repeated_keys_from_depth = std::numeric_limits<int>::max();
  // A number written with a fraction or an exponent stays a float even when its value is whole: for
  // records whose integers must be written as integers (`1.0` is not `1` there).
  bool written_floats_stay_floats = false;
};
std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonParseOptions& options);
// An integer literal as written (optional sign) to a number, or code "integer_out_of_range".
std::expected<JsonValue, JsonError> check_integer_range(std::string_view literal);
// A float to a number: integral values within 2^53 become integers; NaN and infinities are refused.
std::expected<JsonValue, JsonError> number_from_f64(double x);
// The ECMAScript Number-to-String text of a finite float.
std::string format_number(double x);
// Appends format_number(x).
void write_number(std::string& out, double x);
// The first 40 Unicode scalar values of a text, then "…" when it is longer.
std::string literal_excerpt(std::string_view text);

// Canonical text: no whitespace, members sorted by UTF-16 code units, one form per number.
void write_canonical(std::string& out, const JsonValue& value);
std::string canonical_json(const JsonValue& value);
// The canonical text in pieces of about 64 KiB, each handed to the sink (which may keep it or not).
void write_canonical_to(const JsonValue& value, const std::function<void(std::string&)>& sink);
void write_canonical_string(std::string& out, std::string_view text);
std::strong_ordering compare_utf16(std::string_view a, std::string_view b);
// Compact text in the members' insertion order, with the canonical strings and numbers: wire bodies,
// state files and API answers whose member order is part of the format.
void write_compact(std::string& out, const JsonValue& value);
std::string compact_json(const JsonValue& value);
void write_compact_to(const JsonValue& value, const std::function<void(std::string&)>& sink);
// The same, stopped once the sink answers false (the pieces it was handed are all there is); false
// when it was stopped.
bool write_compact_while(const JsonValue& value, const std::function<bool(std::string&)>& sink);
// Indented text, one blank per level, members sorted; no final line feed.
std::string pretty_json(const JsonValue& value);
// The same layout with members in their insertion order: documents whose member order is part of
// their format.
std::string pretty_json_in_order(const JsonValue& value);
// pretty_json of `top` with the list member `name` added, in pieces of about 64 KiB handed to the sink;
// the list's items come from `next`, asked in turn until it gives none, and each is let go once
// written, so a long list is never held whole.
void write_pretty_with_list_to(JsonObject top, std::string_view name,
                               const std::function<std::optional<JsonValue>()>& next,
                               const std::function<void(std::string&)>& sink);

// A Digest: 64 lower-case hexadecimal characters of a SHA-256.
std::string sha256_hex(std::string_view bytes);
std::string digest_value(const JsonValue& value);
bool is_digest(std::string_view text);
// Every character one of 0-9 and a-f (true for the empty text): digests, identifiers and nonces.
bool is_lower_hex(std::string_view text);
// Refuses plain data that poses as one of the run's marker objects (code "reserved_marker").
std::expected<void, JsonError> check_reserved_markers(const JsonValue& value, std::string_view path);

}  // namespace zu::core

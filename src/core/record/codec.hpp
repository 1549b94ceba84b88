#pragma once
// The strict record reader: codecs that read JSON values into plain records, with the refusals of
// read_error.hpp. A codec reads in two passes: `check` judges a value without touching it, `take` moves
// the parts out of a value that passed `check`. Nothing is taken before the whole value is judged, so a
// refused value is left as it was (an untagged union tries its next shape on it) and big texts are moved,
// never copied.
//
// Records are read from an object (members by exact name, in the order they stand) and, where the record
// allows it, from an array of the members' values in declaration order. In an object an unknown member
// is refused, skipped or kept, as the record says; an optional member given as null reads as absent; the
// first missing required member, in declaration order, is refused after the last member. In an array the
// first required member the array lacks gives "invalid length N" with N its position; items beyond the
// members give "invalid length <items>, expected fewer elements in array" once every member was read.
// (A member named twice cannot reach a reader: JsonObject holds each name once.)

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/read_error.hpp"

namespace zu::core {

// An insertion-ordered map of names, the typed form of a JSON object.
template <typename T>
using OrderedMap = tsl::ordered_map<std::string, T, JsonKeyHash, JsonKeyEqual,
                                    std::allocator<std::pair<std::string, T>>, std::vector<std::pair<std::string, T>>>;

using CheckResult = std::optional<ReadError>;

template <typename C>
concept Codec = requires(const C& c, const JsonValue& cv, JsonValue& v) {
  typename C::value_type;
  { c.check(cv) } -> std::same_as<CheckResult>;
  { c.take(v) } -> std::same_as<typename C::value_type>;
};

// Reads a whole value with a codec; the value is consumed.
template <Codec C>
ReadResult<typename C::value_type> read_with(const C& codec, JsonValue value) {
  if (CheckResult refused = codec.check(value)) return std::unexpected(std::move(*refused));
  return codec.take(value);
}

// ---- Scalars -----------------------------------------------------------------------------------

struct TextCodec {
  using value_type = std::string;
  CheckResult check(const JsonValue& v) const {
    if (v.is_text()) return std::nullopt;
    return invalid_type(v, "a string");
  }
  std::string take(JsonValue& v) const { return std::move(v.as_text()); }
};

struct BoolCodec {
  using value_type = bool;
  CheckResult check(const JsonValue& v) const {
    if (v.is_bool()) return std::nullopt;
    return invalid_type(v, "a boolean");
  }
  bool take(JsonValue& v) const { return v.as_bool(); }
};

// An integer from 0 to 2^64-1, judged as the parser holds it: a negative integer is an invalid value, a
// float (a fraction, or a whole number beyond 2^53) an invalid type.
struct U64Codec {
  using value_type = std::uint64_t;
  CheckResult check(const JsonValue& v) const {
    if (v.is_u64()) return std::nullopt;
    if (v.is_i64()) return invalid_value(found_text(v), "u64");
    return invalid_type(v, "u64");
  }
  std::uint64_t take(JsonValue& v) const { return v.as_u64(); }
};

// Any number, as a 64-bit float.
struct F64Codec {
  using value_type = double;
  CheckResult check(const JsonValue& v) const {
    if (v.is_number()) return std::nullopt;
    return invalid_type(v, "f64");
  }
  double take(JsonValue& v) const { return v.number_as_double(); }
};

// Any value, null included, as it stands.
struct AnyCodec {
  using value_type = JsonValue;
  CheckResult check(const JsonValue&) const { return std::nullopt; }
  JsonValue take(JsonValue& v) const { return std::move(v); }
};

// An object with members of any value, kept in their order.
struct ObjectCodec {
  using value_type = JsonObject;
  CheckResult check(const JsonValue& v) const {
    if (v.is_object()) return std::nullopt;
    return invalid_type(v, "a map");
  }
  JsonObject take(JsonValue& v) const { return std::move(v.as_object()); }
};

// ---- Containers ---------------------------------------------------------------------------------

// null is none; anything else is read by the inner codec.
template <Codec C>
struct Nullable {
  using value_type = std::optional<typename C::value_type>;
  C inner;
  CheckResult check(const JsonValue& v) const {
    if (v.is_null()) return std::nullopt;
    return inner.check(v);
  }
  value_type take(JsonValue& v) const {
    if (v.is_null()) return std::nullopt;
    return inner.take(v);
  }
};

template <Codec C>
struct SeqOf {
  using value_type = std::vector<typename C::value_type>;
  C inner;
  CheckResult check(const JsonValue& v) const {
    if (!v.is_list()) return invalid_type(v, "a sequence");
    for (const JsonValue& item : v.as_list())
      if (CheckResult refused = inner.check(item)) return refused;
    return std::nullopt;
  }
  value_type take(JsonValue& v) const {
    value_type out;
    out.reserve(v.as_list().size());
    for (JsonValue& item : v.as_list()) out.push_back(inner.take(item));
    return out;
  }
};

// An object of names to values of the inner codec, in member order.
template <Codec C>
struct MapOf {
  using value_type = OrderedMap<typename C::value_type>;
  C inner;
  CheckResult check(const JsonValue& v) const {
    if (!v.is_object()) return invalid_type(v, "a map");
    for (const auto& member : v.as_object())
      if (CheckResult refused = inner.check(member.second)) return refused;
    return std::nullopt;
  }
  value_type take(JsonValue& v) const {
    value_type out;
    JsonObject& object = v.as_object();
    out.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) out.emplace(it->first, inner.take(it.value()));
    return out;
  }
};

// An array of exactly N values of the inner codec ("an array of length N").
template <Codec C, std::size_t N>
struct ArrayOf {
  using value_type = std::array<typename C::value_type, N>;
  C inner;
  static std::string expectation() { return "an array of length " + std::to_string(N); }
  CheckResult check(const JsonValue& v) const {
    if (!v.is_list()) return invalid_type(v, expectation());
    const JsonList& items = v.as_list();
    for (std::size_t i = 0; i < N; ++i) {
      if (i == items.size()) return invalid_length(i, expectation());
      if (CheckResult refused = inner.check(items[i])) return refused;
    }
    if (items.size() > N) return invalid_length(items.size(), "fewer elements in array");
    return std::nullopt;
  }
  value_type take(JsonValue& v) const {
    value_type out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = inner.take(v.as_list()[i]);
    return out;
  }
};

// An array of exactly two values ("a tuple of size 2").
template <Codec A, Codec B>
struct PairOf {
  using value_type = std::pair<typename A::value_type, typename B::value_type>;
  A first;
  B second;
  CheckResult check(const JsonValue& v) const {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_list()) return invalid_type(v, expected);
    const JsonList& items = v.as_list();
    if (items.empty()) return invalid_length(0, expected);
    if (CheckResult refused = first.check(items[0])) return refused;
    if (items.size() == 1) return invalid_length(1, expected);
    if (CheckResult refused = second.check(items[1])) return refused;
    if (items.size() > 2) return invalid_length(items.size(), "fewer elements in array");
    return std::nullopt;
  }
  value_type take(JsonValue& v) const {
    JsonList& items = v.as_list();
    auto a = first.take(items[0]);
    return {std::move(a), second.take(items[1])};
  }
};

// A value without data of an enumeration E whose i-th value is names[i]: the name as a text, or an object
// of exactly one member, the name, whose value is null.
template <typename E, std::size_t N>
struct UnitEnum {
  using value_type = E;
  std::array<std::string_view, N> names;

  std::optional<std::size_t> index(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  }
  CheckResult check(const JsonValue& v) const {
    if (v.is_text()) {
      if (index(v.as_text())) return std::nullopt;
      return unknown_variant(v.as_text(), names);
    }
    if (v.is_object()) {
      const JsonObject& object = v.as_object();
      if (object.size() != 1) return invalid_value("map", "map with a single key");
      const auto& [name, value] = *object.begin();
      if (!index(name)) return unknown_variant(name, names);
      if (!value.is_null()) return invalid_type(value, "unit");
      return std::nullopt;
    }
    return invalid_type(v, "string or map");
  }
  E take(JsonValue& v) const {
    std::string_view name = v.is_text() ? std::string_view(v.as_text()) : v.as_object().begin()->first;
    return static_cast<E>(*index(name));
  }
};

template <Codec C>
constexpr Nullable<C> nullable(C inner) {
  return {inner};
}
template <Codec C>
constexpr SeqOf<C> seq_of(C inner) {
  return {inner};
}
template <Codec C>
constexpr MapOf<C> map_of(C inner) {
  return {inner};
}
template <Codec A, Codec B>
constexpr PairOf<A, B> pair_of(A first, B second) {
  return {first, second};
}

// ---- Untagged unions ----------------------------------------------------------------------------

// A value without a tag: its shapes are tried whole, in order, and the first that reads is taken; when
// none does, one text names the union and the shapes' own refusals are dropped. V is a variant whose
// i-th alternative is the i-th shape's value.
template <typename V, Codec... Shapes>
struct Untagged {
  using value_type = V;
  std::string_view name;
  std::tuple<Shapes...> shapes;

  constexpr Untagged(std::string_view union_name, Shapes... s) : name(union_name), shapes(s...) {}

  template <std::size_t I = 0>
  std::optional<std::size_t> matching(const JsonValue& v) const {
    if constexpr (I == sizeof...(Shapes)) {
      return std::nullopt;
    } else {
      if (!std::get<I>(shapes).check(v)) return I;
      return matching<I + 1>(v);
    }
  }
  CheckResult check(const JsonValue& v) const {
    if (matching(v)) return std::nullopt;
    return no_variant_matched(name);
  }
  template <std::size_t I = 0>
  V take_shape(std::size_t shape, JsonValue& v) const {
    if constexpr (I + 1 < sizeof...(Shapes)) {
      if (shape != I) return take_shape<I + 1>(shape, v);
    }
    return V(std::in_place_index<I>, std::get<I>(shapes).take(v));
  }
  V take(JsonValue& v) const { return take_shape(*matching(v), v); }
};

template <typename V, Codec... Shapes>
constexpr Untagged<V, Shapes...> untagged(std::string_view union_name, Shapes... shapes) {
  return {union_name, shapes...};
}

// ---- Records ------------------------------------------------------------------------------------

// One member of a record: its name, whether it must be present, the codec of its value and the field
// of T it fills. A required member may still take null when its codec does (Nullable, AnyCodec).
template <auto Field, Codec C>
struct MemberRule {
  std::string_view name;
  bool required;
  C codec;
};

template <auto Field, Codec C>
constexpr MemberRule<Field, C> member(std::string_view name, C codec) {
  return {name, true, codec};
}
template <auto Field, Codec C>
constexpr MemberRule<Field, C> optional_member(std::string_view name, C codec) {
  return {name, false, codec};
}

enum class RecordForm : std::uint8_t { ObjectOnly, ObjectOrArray };
enum class UnknownMembers : std::uint8_t { Refuse, Skip, Keep };

// A record T. `expected` is how a refusal names it ("struct FileRef"). With UnknownMembers::Keep, the
// members of no rule are moved, in order, into the JsonObject field Extra.
template <typename T, auto Extra, typename... Rules>
class Record {
 public:
  using value_type = T;
  static constexpr std::size_t kCount = sizeof...(Rules);

  constexpr Record(std::string_view expected, RecordForm form, UnknownMembers unknown, Rules... rules)
      : expected_(expected), form_(form), unknown_(unknown), rules_(rules...), names_{rules.name...} {}

  CheckResult check(const JsonValue& v) const {
    if (v.is_object()) return check_object(v.as_object());
    if (v.is_list() && form_ == RecordForm::ObjectOrArray) return check_array(v.as_list());
    return invalid_type(v, expected_);
  }

  T take(JsonValue& v) const {
    T out{};
    if (v.is_object()) {
      JsonObject& object = v.as_object();
      for (auto it = object.begin(); it != object.end(); ++it) {
        std::optional<std::size_t> i = index(it->first);
        if (!i) {
          if constexpr (!std::is_same_v<decltype(Extra), std::nullptr_t>)
            (out.*Extra).emplace(it->first, std::move(it.value()));
          continue;
        }
        take_rule(*i, it.value(), out);
      }
    } else {
      JsonList& items = v.as_list();
      std::size_t n = items.size() < kCount ? items.size() : kCount;
      for (std::size_t i = 0; i < n; ++i) take_rule(i, items[i], out);
    }
    return out;
  }

  std::string_view expected() const { return expected_; }

 private:
  std::optional<std::size_t> index(std::string_view name) const {
    for (std::size_t i = 0; i < kCount; ++i)
      if (names_[i] == name) return i;
    return std::nullopt;
  }

  CheckResult check_object(const JsonObject& object) const {
    std::array<bool, kCount> seen{};
    for (const auto& [name, value] : object) {
      std::optional<std::size_t> i = index(name);
      if (!i) {
        if (unknown_ == UnknownMembers::Refuse) return unknown_field(name, names_);
        continue;
      }
      seen[*i] = true;
      if (CheckResult refused = check_rule(*i, value)) return refused;
    }
    for (std::size_t i = 0; i < kCount; ++i)
      if (!seen[i] && required(i)) return missing_field(names_[i]);
    return std::nullopt;
  }

  CheckResult check_array(const JsonList& items) const {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (i >= items.size()) {
        if (required(i)) return invalid_length(i, with_elements(expected_, kCount));
        continue;
      }
      if (CheckResult refused = check_rule(i, items[i])) return refused;
    }
    if (items.size() > kCount) return invalid_length(items.size(), "fewer elements in array");
    return std::nullopt;
  }

  bool required(std::size_t i) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((i == I ? (r = std::get<I>(rules_).required, true) : false) || ...);
      return r;
    }(std::index_sequence_for<Rules...>{});
  }

  CheckResult check_rule(std::size_t i, const JsonValue& value) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      CheckResult r;
      (void)((i == I ? (r = check_one<I>(value), true) : false) || ...);
      return r;
    }(std::index_sequence_for<Rules...>{});
  }

  template <std::size_t I>
  CheckResult check_one(const JsonValue& value) const {
    const auto& rule = std::get<I>(rules_);
    if (!rule.required && value.is_null()) return std::nullopt;
    return rule.codec.check(value);
  }

  void take_rule(std::size_t i, JsonValue& value, T& out) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (take_one<I>(value, out), true) : false) || ...);
    }(std::index_sequence_for<Rules...>{});
  }

  template <std::size_t I>
  void take_one(JsonValue& value, T& out) const {
    const auto& rule = std::get<I>(rules_);
    if (!rule.required && value.is_null()) return;
    assign(out, rule, value);
  }

  template <auto Field, typename C>
  static void assign(T& out, const MemberRule<Field, C>& rule, JsonValue& value) {
    out.*Field = rule.codec.take(value);
  }

  std::string_view expected_;
  RecordForm form_;
  UnknownMembers unknown_;
  std::tuple<Rules...> rules_;
  std::array<std::string_view, kCount> names_;
};

template <typename T, typename... Rules>
constexpr Record<T, nullptr, Rules...> record(std::string_view expected, RecordForm form, UnknownMembers unknown,
                                              Rules... rules) {
  return {expected, form, unknown, rules...};
}

// A record that keeps the members of no rule, in order, in its JsonObject field Extra.
template <typename T, auto Extra, typename... Rules>
constexpr Record<T, Extra, Rules...> record_keeping(std::string_view expected, RecordForm form, Rules... rules) {
  return {expected, form, UnknownMembers::Keep, rules...};
}

}  // namespace zu::core

#pragma once
// The one record codec: declarations that read JSON values into plain records, with the refusals of
// read_error.hpp, and write the records back. A codec reads in two passes: `check` judges a value
// without touching it, `take` moves the parts out of a value that passed `check`. Nothing is taken
// before the whole value is judged, so a refused value is left as it was (an untagged union tries its
// next shape on it) and big texts are moved, never copied. `put` writes a value: members in their
// declared order, in the program's number forms, so that what is written reads back as it was.
//
// Records are read from an object (members by exact name, in the order they stand) and, where the record
// allows it, from an array of the members' values in declaration order. In an object an unknown member
// is refused, skipped or kept, as the record says; an optional member given as null reads as absent; the
// first missing required member, in declaration order, is refused after the last member. In an array the
// first required member the array lacks gives "invalid length N" with N its position; items beyond the
// members give "invalid length <items>, expected fewer elements in array" once every member was read.
// (A member named twice cannot reach a reader: JsonObject holds each name once.)
//
// A labelled record (`labelled_record`) is read from an object only and refuses in the labelled words
// of read_error.hpp instead: its tags first, then the first required member it lacks, then its first
// unknown member, then each present member's value in declaration order; an optional member given as
// null is judged by its codec like any value. A codec whose refusals name the member and the record it
// stands in gives `check_at(value, place)`, which a labelled record calls in place of `check`.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
concept Codec = requires(const C& c, JsonValue& v) {
  typename C::value_type;
  { c.take(v) } -> std::same_as<typename C::value_type>;
} && (requires(const C& c, const JsonValue& cv) {
  { c.check(cv) } -> std::same_as<CheckResult>;
} || requires(const C& c, const JsonValue& cv, MemberPlace place) {
  { c.check_at(cv, place) } -> std::same_as<CheckResult>;
});

// Reads a whole value with a codec; the value is consumed.
template <Codec C>
ReadResult<typename C::value_type> read_with(const C& codec, JsonValue value) {
  if (CheckResult refused = codec.check(value)) return std::unexpected(std::move(*refused));
  return codec.take(value);
}

// ---- Writing -------------------------------------------------------------------------------------

// What a codec's `put` gives where a value may have no JSON form (a float that is not finite); every
// other `put` gives the JsonValue itself. Containers and records fail where one of their parts can.
using WriteResult = std::expected<JsonValue, std::string>;

template <typename C>
using PutResult = decltype(std::declval<const C&>().put(std::declval<const typename C::value_type&>()));

template <typename... Cs>
using PutOf = std::conditional_t<(std::same_as<PutResult<Cs>, WriteResult> || ...), WriteResult, JsonValue>;

namespace record_detail {

inline bool failed(const JsonValue&) { return false; }
inline bool failed(const WriteResult& r) { return !r.has_value(); }
inline JsonValue written(JsonValue& v) { return std::move(v); }
inline JsonValue written(WriteResult& r) { return std::move(*r); }
// The failure of a part, as the whole's result R; only reached where the part can fail.
template <typename R, typename P>
R fault(P& part) {
  if constexpr (std::same_as<P, WriteResult> && std::same_as<R, WriteResult>)
    return std::unexpected(std::move(part).error());
  else
    std::unreachable();
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace record_detail

// ---- Scalars -----------------------------------------------------------------------------------

struct TextCodec {
  using value_type = std::string;
  CheckResult check(const JsonValue& v) const {
    if (v.is_text()) return std::nullopt;
    return invalid_type(v, "a string");
  }
  std::string take(JsonValue& v) const { return std::move(v.as_text()); }
  JsonValue put(const std::string& s) const { return JsonValue(s); }
};

struct BoolCodec {
  using value_type = bool;
  CheckResult check(const JsonValue& v) const {
    if (v.is_bool()) return std::nullopt;
    return invalid_type(v, "a boolean");
  }
  bool take(JsonValue& v) const { return v.as_bool(); }
  JsonValue put(bool b) const { return JsonValue(b); }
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
  JsonValue put(std::uint64_t n) const { return JsonValue(n); }
};

// An integer from 0 to 2^32-1.
struct U32Codec {
  using value_type = std::uint32_t;
  CheckResult check(const JsonValue& v) const {
    if (v.is_u64() && v.as_u64() <= UINT32_MAX) return std::nullopt;
    if (v.is_integer()) return invalid_value(found_text(v), "u32");
    return invalid_type(v, "u32");
  }
  std::uint32_t take(JsonValue& v) const { return static_cast<std::uint32_t>(v.as_u64()); }
  JsonValue put(std::uint32_t n) const { return JsonValue(n); }
};

// An integer from -2^63 to 2^63-1; a float is an invalid type.
struct I64Codec {
  using value_type = std::int64_t;
  CheckResult check(const JsonValue& v) const {
    if (v.is_i64() || (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))) return std::nullopt;
    if (v.is_u64()) return invalid_value(found_text(v), "i64");
    return invalid_type(v, "i64");
  }
  std::int64_t take(JsonValue& v) const { return v.is_i64() ? v.as_i64() : static_cast<std::int64_t>(v.as_u64()); }
  JsonValue put(std::int64_t n) const { return JsonValue(n); }
};

// Any number, as a 64-bit float; written by the number rules (an integral value within 2^53 as an
// integer), and a float that is not finite is not written.
struct F64Codec {
  using value_type = double;
  CheckResult check(const JsonValue& v) const {
    if (v.is_number()) return std::nullopt;
    return invalid_type(v, "f64");
  }
  double take(JsonValue& v) const { return v.number_as_double(); }
  WriteResult put(double x) const {
    auto n = number_from_f64(x);
    if (!n) return std::unexpected(std::move(n).error().message);
    return std::move(*n);
  }
};

// Any value, null included, as it stands.
struct AnyCodec {
  using value_type = JsonValue;
  CheckResult check(const JsonValue&) const { return std::nullopt; }
  JsonValue take(JsonValue& v) const { return std::move(v); }
  JsonValue put(const JsonValue& v) const { return v; }
};

// An object with members of any value, kept in their order.
struct ObjectCodec {
  using value_type = JsonObject;
  CheckResult check(const JsonValue& v) const {
    if (v.is_object()) return std::nullopt;
    return invalid_type(v, "a map");
  }
  JsonObject take(JsonValue& v) const { return std::move(v.as_object()); }
  JsonValue put(const JsonObject& o) const { return JsonValue(o); }
};

// ---- Containers ---------------------------------------------------------------------------------

// null is none; anything else is read by the inner codec. None is written as null.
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
  auto put(const value_type& x) const {
    using R = PutOf<C>;
    if (!x) return R(JsonValue());
    return R(inner.put(*x));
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
  auto put(const value_type& items) const {
    using R = PutOf<C>;
    JsonList out;
    out.reserve(items.size());
    for (const auto& item : items) {
      auto v = inner.put(item);
      if (record_detail::failed(v)) return record_detail::fault<R>(v);
      out.push_back(record_detail::written(v));
    }
    return R(JsonValue(std::move(out)));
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
  auto put(const value_type& map) const {
    using R = PutOf<C>;
    JsonObject out;
    out.reserve(map.size());
    for (const auto& [name, value] : map) {
      auto v = inner.put(value);
      if (record_detail::failed(v)) return record_detail::fault<R>(v);
      out.emplace(name, record_detail::written(v));
    }
    return R(JsonValue(std::move(out)));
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
  auto put(const value_type& items) const {
    using R = PutOf<C>;
    JsonList out;
    out.reserve(N);
    for (const auto& item : items) {
      auto v = inner.put(item);
      if (record_detail::failed(v)) return record_detail::fault<R>(v);
      out.push_back(record_detail::written(v));
    }
    return R(JsonValue(std::move(out)));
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
  auto put(const value_type& pair) const {
    using R = PutOf<A, B>;
    auto a = first.put(pair.first);
    if (record_detail::failed(a)) return record_detail::fault<R>(a);
    auto b = second.put(pair.second);
    if (record_detail::failed(b)) return record_detail::fault<R>(b);
    return R(JsonValue(JsonList{record_detail::written(a), record_detail::written(b)}));
  }
};

// A value without data of an enumeration E whose i-th value is names[i]: the name as a text, or an object
// of exactly one member, the name, whose value is null. Written as the name.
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
  JsonValue put(E e) const { return JsonValue(names[static_cast<std::size_t>(e)]); }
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
// i-th alternative is the i-th shape's value, and is written by the shape of the alternative it holds.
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
  template <std::size_t I = 0>
  auto put_shape(const V& v) const {
    using R = PutOf<Shapes...>;
    if constexpr (I + 1 < sizeof...(Shapes)) {
      if (v.index() != I) return put_shape<I + 1>(v);
    }
    return R(std::get<I>(shapes).put(std::get<I>(v)));
  }
  auto put(const V& v) const { return put_shape(v); }
};

template <typename V, Codec... Shapes>
constexpr Untagged<V, Shapes...> untagged(std::string_view union_name, Shapes... shapes) {
  return {union_name, shapes...};
}

// ---- Records ------------------------------------------------------------------------------------

enum class RecordForm : std::uint8_t { ObjectOnly, ObjectOrArray };
enum class UnknownMembers : std::uint8_t { Refuse, Skip, Keep };
// The words of a record's refusals: those of the typed grammar, or the labelled words.
enum class RecordWords : std::uint8_t { Typed, Labelled };

namespace record_detail {

// A member's value judged in the record's words: a labelled record asks the codec's `check_at` where
// it has one.
template <Codec C>
CheckResult check_member(const C& codec, const JsonValue& v, RecordWords words, MemberPlace place) {
  if constexpr (requires { codec.check_at(v, place); }) {
    if constexpr (requires { codec.check(v); }) {
      if (words == RecordWords::Typed) return codec.check(v);
    }
    return codec.check_at(v, place);
  } else {
    return codec.check(v);
  }
}

template <typename R>
bool emplace_put(JsonObject& out, std::string_view name, R&& put, std::optional<std::string>& fault) {
  if (failed(put)) {
    if constexpr (std::same_as<std::remove_cvref_t<R>, WriteResult>) fault = std::move(put).error();
    return false;
  }
  out.emplace(std::string(name), written(put));
  return true;
}

}  // namespace record_detail

// One member of a record: its name, whether it must be present, the codec of its value and the field
// of T it fills. A required member may still take null when its codec does (Nullable, AnyCodec). A field
// std::optional of the codec's value is written only when it holds one; any other field is always
// written (a Nullable codec writes none as null).
template <auto Field, Codec C>
struct MemberRule {
  using codec_type = C;
  std::string_view name;
  bool required;
  C codec;

  CheckResult check_value(const JsonValue& v, RecordWords words, std::string_view record) const {
    return record_detail::check_member(codec, v, words, MemberPlace{name, record});
  }
  template <typename T>
  void take_into(JsonValue& v, T& out) const {
    out.*Field = codec.take(v);
  }
  template <typename T>
  bool put_into(const T& in, JsonObject& out, std::optional<std::string>& fault) const {
    const auto& field = in.*Field;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (record_detail::IsOptional<F>::value && !std::same_as<F, typename C::value_type>) {
      if (!field) return true;
      return record_detail::emplace_put(out, name, codec.put(*field), fault);
    } else {
      return record_detail::emplace_put(out, name, codec.put(field), fault);
    }
  }
};

// A member whose value is one fixed text, the record's kind: required, read into no field, written first
// where it is declared first.
struct TagRule {
  using codec_type = TextCodec;
  std::string_view name;
  std::string_view value;
  bool required = true;

  CheckResult check_value(const JsonValue& v, RecordWords words, std::string_view record) const {
    if (v.is_text() && v.as_text() == value) return std::nullopt;
    if (words == RecordWords::Labelled) return wrong_tag(MemberPlace{name, record}, v, value);
    return invalid_value(found_text(v), "`" + std::string(value) + "`");
  }
  template <typename T>
  void take_into(JsonValue&, T&) const {}
  template <typename T>
  bool put_into(const T&, JsonObject& out, std::optional<std::string>&) const {
    out.emplace(std::string(name), JsonValue(value));
    return true;
  }
};

template <auto Field, Codec C>
constexpr MemberRule<Field, C> member(std::string_view name, C codec) {
  return {name, true, codec};
}
template <auto Field, Codec C>
constexpr MemberRule<Field, C> optional_member(std::string_view name, C codec) {
  return {name, false, codec};
}
constexpr TagRule tag_member(std::string_view name, std::string_view value) { return {name, value}; }

// A record T. `expected` is how a refusal names it ("struct FileRef", "the call record"). With
// UnknownMembers::Keep, the members of no rule are moved, in order, into the JsonObject field Extra, and
// written after the others.
template <typename T, auto Extra, typename... Rules>
class Record {
 public:
  using value_type = T;
  static constexpr std::size_t kCount = sizeof...(Rules);

  constexpr Record(std::string_view expected, RecordForm form, UnknownMembers unknown, RecordWords words,
                   Rules... rules)
      : expected_(expected), form_(form), unknown_(unknown), words_(words), rules_(rules...), names_{rules.name...} {}

  CheckResult check(const JsonValue& v) const {
    if (words_ == RecordWords::Labelled) {
      if (!v.is_object()) return not_an(expected_, v, "an object");
      return check_labelled(v.as_object());
    }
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

  // The record as an object: its members in declaration order, then the kept ones.
  auto put(const T& in) const {
    using R = PutOf<typename Rules::codec_type...>;
    JsonObject out;
    std::size_t extra = 0;
    if constexpr (!std::is_same_v<decltype(Extra), std::nullptr_t>) extra = (in.*Extra).size();
    out.reserve(kCount + extra);
    std::optional<std::string> fault;
    const bool whole = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (std::get<I>(rules_).put_into(in, out, fault) && ...);
    }(std::index_sequence_for<Rules...>{});
    if constexpr (std::same_as<R, WriteResult>) {
      if (!whole) return R(std::unexpected(std::move(fault).value_or(std::string())));
    } else {
      (void)whole;
    }
    if constexpr (!std::is_same_v<decltype(Extra), std::nullptr_t>)
      for (const auto& [name, value] : in.*Extra) out.emplace(name, value);
    return R(JsonValue(std::move(out)));
  }

  std::string_view expected() const { return expected_; }
  // The members' names in declaration order.
  std::span<const std::string_view> names() const { return names_; }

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

  CheckResult check_labelled(const JsonObject& object) const {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!is_tag(i)) continue;
      auto it = object.find(names_[i]);
      if (it == object.end()) return has_no(expected_, names_[i]);
      if (CheckResult refused = check_rule(i, it->second)) return refused;
    }
    for (std::size_t i = 0; i < kCount; ++i)
      if (required(i) && object.find(names_[i]) == object.end()) return has_no(expected_, names_[i]);
    if (unknown_ == UnknownMembers::Refuse)
      for (const auto& member : object)
        if (!index(member.first)) return unknown_member(expected_, member.first);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (is_tag(i)) continue;
      auto it = object.find(names_[i]);
      if (it == object.end()) continue;
      if (CheckResult refused = check_rule(i, it->second)) return refused;
    }
    return std::nullopt;
  }

  bool required(std::size_t i) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((i == I ? (r = std::get<I>(rules_).required, true) : false) || ...);
      return r;
    }(std::index_sequence_for<Rules...>{});
  }

  bool is_tag(std::size_t i) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((i == I ? (r = std::is_same_v<std::tuple_element_t<I, std::tuple<Rules...>>, TagRule>, true) : false) || ...);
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
    if (words_ == RecordWords::Typed && !rule.required && value.is_null()) return std::nullopt;
    return rule.check_value(value, words_, expected_);
  }

  void take_rule(std::size_t i, JsonValue& value, T& out) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (take_one<I>(value, out), true) : false) || ...);
    }(std::index_sequence_for<Rules...>{});
  }

  template <std::size_t I>
  void take_one(JsonValue& value, T& out) const {
    const auto& rule = std::get<I>(rules_);
    if (words_ == RecordWords::Typed && !rule.required && value.is_null()) return;
    rule.take_into(value, out);
  }

  std::string_view expected_;
  RecordForm form_;
  UnknownMembers unknown_;
  RecordWords words_;
  std::tuple<Rules...> rules_;
  std::array<std::string_view, kCount> names_;
};

template <typename T, typename... Rules>
constexpr Record<T, nullptr, Rules...> record(std::string_view expected, RecordForm form, UnknownMembers unknown,
                                              Rules... rules) {
  return {expected, form, unknown, RecordWords::Typed, rules...};
}

// A record that keeps the members of no rule, in order, in its JsonObject field Extra.
template <typename T, auto Extra, typename... Rules>
constexpr Record<T, Extra, Rules...> record_keeping(std::string_view expected, RecordForm form, Rules... rules) {
  return {expected, form, UnknownMembers::Keep, RecordWords::Typed, rules...};
}

// A record read from an object only, refusing unknown members, in the labelled words under `label`
// ("the call record").
template <typename T, typename... Rules>
constexpr Record<T, nullptr, Rules...> labelled_record(std::string_view label, Rules... rules) {
  return {label, RecordForm::ObjectOnly, UnknownMembers::Refuse, RecordWords::Labelled, rules...};
}

}  // namespace zu::core

#pragma once
// The evaluation value: what expressions evaluate to and what step arguments and results hold while a
// plan is built and a run goes on. Beside the JSON kinds it holds stored files, missing values, failed
// results, the keyed collection of a repeated step, values pending on unrun instances, and step handles.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"

namespace zu::core {

// Value semantics over a heap cell: copies are deep, so a boxed payload keeps the variant small.
// A raw pointer rather than unique_ptr: unique_ptr's constexpr destructor makes clang want the complete
// type at the first inline use, before Collection is defined.
template <typename T>
class Box {
 public:
  Box(T value) : p_(new T(std::move(value))) {}
  // A moved-from box holds nothing; copying it stays safe.
  Box(const Box& other) : p_(other.p_ ? new T(*other.p_) : nullptr) {}
  Box(Box&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Box& operator=(const Box& other) {
    if (this != &other) {
      T* copy = other.p_ ? new T(*other.p_) : nullptr;
      delete p_;
      p_ = copy;
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Box() { delete p_; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }

 private:
  T* p_;
};

// Step-instance ids a value waits on, sorted and without repeats.
using PendingSet = std::set<std::string, std::less<>>;

// How a not-yet-known value will be made (a Digest of a canonical document) and what it waits on.
struct ValueIdentity {
  std::string digest;
  PendingSet pending;
  friend bool operator==(const ValueIdentity&, const ValueIdentity&) = default;
};

// A file in the store, as a value sees it. Facts are read on demand, never held.
struct FileRef {
  std::string digest;
  std::string kind;  // media kind: "image/png", "json", "file", ...
  std::string name;  // shown to people and used in messages
  std::optional<std::string> key;
  std::optional<std::string> path;  // the local copy
  // Absent, a text for text kinds, a JSON value for JSON kinds.
  std::variant<std::monostate, std::string, JsonValue> content;
  std::uint64_t size = 0;
};

// An opaque handle naming one step; equal exactly when both name the same step.
struct StepHandle {
  std::uint64_t id = 0;
  friend bool operator==(const StepHandle&, const StepHandle&) = default;
};

struct Failed {
  std::string message;
};
struct Missing {};

class Value;
struct Collection;

using ValueList = std::vector<Value>;
using ValueMember = std::pair<std::string, Value>;
using ValueObject = tsl::ordered_map<std::string, Value, JsonKeyHash, JsonKeyEqual,
                                     std::allocator<ValueMember>, std::vector<ValueMember>>;

enum class ValueKind : std::uint8_t {
  Null,
  Bool,
  Number,
  Text,
  List,
  Object,
  File,
  Missing,
  Failed,
  Collection,
  Pending,
  Step,
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // A negative zero is stored as zero.
  Value(double d) : v_(d == 0.0 ? 0.0 : d) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : Value(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueObject o) : v_(std::move(o)) {}
  Value(FileRef f) : v_(Box<FileRef>(std::move(f))) {}
  Value(Missing m) : v_(m) {}
  Value(Failed f) : v_(std::move(f)) {}
  Value(Collection c);
  Value(ValueIdentity pending) : v_(Box<ValueIdentity>(std::move(pending))) {}
  Value(StepHandle s) : v_(s) {}

  // A number exactly as given: a negative zero stays negative, as input values keep what was written.
  static Value exact_number(double d) {
    Value v;
    v.v_ = d;
    return v;
  }
  static Value missing() { return Value(Missing{}); }
  static Value failed(std::string message) { return Value(Failed{std::move(message)}); }
  static Value pending(ValueIdentity identity) { return Value(std::move(identity)); }
  static Value step(StepHandle s) { return Value(s); }

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const noexcept { return kind() == ValueKind::Null; }
  bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
  bool is_number() const noexcept { return kind() == ValueKind::Number; }
  bool is_text() const noexcept { return kind() == ValueKind::Text; }
  bool is_list() const noexcept { return kind() == ValueKind::List; }
  bool is_object() const noexcept { return kind() == ValueKind::Object; }
  bool is_file() const noexcept { return kind() == ValueKind::File; }
  bool is_missing() const noexcept { return kind() == ValueKind::Missing; }
  bool is_failed() const noexcept { return kind() == ValueKind::Failed; }
  bool is_collection() const noexcept { return kind() == ValueKind::Collection; }
  bool is_pending() const noexcept { return kind() == ValueKind::Pending; }
  bool is_step() const noexcept { return kind() == ValueKind::Step; }

  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  std::string& as_text() { return std::get<std::string>(v_); }
  const ValueList& as_list() const { return std::get<ValueList>(v_); }
  ValueList& as_list() { return std::get<ValueList>(v_); }
  const ValueObject& as_object() const { return std::get<ValueObject>(v_); }
  ValueObject& as_object() { return std::get<ValueObject>(v_); }
  const FileRef& as_file() const { return *std::get<Box<FileRef>>(v_); }
  FileRef& as_file() { return *std::get<Box<FileRef>>(v_); }
  const std::string& failed_message() const { return std::get<Failed>(v_).message; }
  const Collection& as_collection() const;
  Collection& as_collection();
  const ValueIdentity& as_pending() const { return *std::get<Box<ValueIdentity>>(v_); }
  ValueIdentity& as_pending() { return *std::get<Box<ValueIdentity>>(v_); }
  StepHandle as_step() const { return std::get<StepHandle>(v_); }

  // Member lookup; null when this is not an object or has no such key.
  const Value* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& o = as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  }

 private:
  std::variant<std::monostate, bool, double, std::string, ValueList, ValueObject, Box<FileRef>, Missing,
               Failed, Box<Collection>, Box<ValueIdentity>, StepHandle>
      v_;
};

// One instance's output in a repeated step's collection.
struct CollectionEntry {
  std::string key;
  Value value;
};

// The value of a repeated step: outputs by instance key in instance order, and the verdicts of the
// instances' judges (0 accepted, -1 not decided yet, anything else not accepted; a key may have none).
struct Collection {
  std::vector<CollectionEntry> entries;
  tsl::ordered_map<std::string, std::int8_t, JsonKeyHash, JsonKeyEqual> verdicts;
};

inline Value::Value(Collection c) : v_(Box<Collection>(std::move(c))) {}
inline const Collection& Value::as_collection() const { return *std::get<Box<Collection>>(v_); }
inline Collection& Value::as_collection() { return *std::get<Box<Collection>>(v_); }

// The answer wherever a step itself stands where its result is needed.
inline constexpr std::string_view kStepHint =
    "this names a step; take its result, e.g. .outputs.image or .facts.verdict";

// JSON conversions. Marker-shaped objects coming in are plain objects; going out the special kinds
// become marker objects ({"file": ...}, {"missing": true}, {"failed": ...}, {"collection": ...},
// {"pending": ...}). Never fail.
Value value_from_json(const JsonValue& json);
JsonValue value_to_json(const Value& value, bool pending_as_digest);
JsonValue value_to_json_plain(const Value& value);
// None when the value holds a Pending or a Step at any depth.
std::optional<JsonValue> value_to_json_if_resolved(const Value& value);
// None for NaN and infinities.
std::optional<Value> value_from_f64(double x);

// Text forms: for templates and prompts; for messages (Python repr style); for instance keys.
std::expected<std::string, std::string> value_to_text(const Value& value);
std::string value_repr(const Value& value);
std::expected<std::string, std::string> instance_key_text(const Value& value);

// What a value holds, as the bound on step values counts it: the bytes of its texts and member names,
// and kValueItemBytes for each list item, member and collection entry beside them (about what an item
// takes in memory: a list of a million small numbers is no small value, though it holds no text).
// Walked without recursing.
inline constexpr std::uint64_t kValueItemBytes = 16;
std::uint64_t value_bytes(const Value& value);

// Depth-first walks over list items, object members and collection entries (never into a FileRef or
// a ValueIdentity).
void collect_pending_ids(const Value& value, PendingSet& ids);
std::optional<std::string> first_failure(const Value& value);
bool value_has_step(const Value& value);
bool value_has_failed(const Value& value);
bool value_has_pending(const Value& value);
bool value_has_pending_or_step(const Value& value);

// Equality of `==`: Steps by handle; everything else through the JSON forms (2 equals 2.0, NaN equals
// null, files by digest, objects in any member order).
bool values_equal(const Value& a, const Value& b);

// Compact JSON with members in their stored order (not sorted), scalars as the canonical writer writes them.
void write_json_in_order(std::string& out, const JsonValue& value);
std::string json_text_in_order(const JsonValue& value);

// Files.
std::string file_stem(const FileRef& file);
FileRef file_ref_with_key(const FileRef& file, std::string_view key);
// The facts object of the file's local copy (bytes, kind, then what its kind offers).
std::expected<JsonObject, std::string> file_value_facts(const FileRef& file);
// The bytes of the file's local copy, read to be parsed: a document no larger than any other the
// program parses ("cannot read <name>: larger than 16 MiB").
std::expected<std::string, std::string> read_file_value(const FileRef& file);

// Position of the first entry with this key.
std::optional<std::size_t> collection_position(const std::vector<CollectionEntry>& entries,
                                               std::string_view key);

// Two shared empty objects, lent read-only to readers that walk a schema beside a value: one stands for
// an absent `items`, the other for an object member no `properties`/`additionalProperties` describes.
const JsonValue& empty_items_schema();
const JsonValue& empty_member_schema();

}  // namespace zu::core

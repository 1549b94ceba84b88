/*
 * Converts evaluation values to and from JSON, renders them as text for templates, messages and
 * instance keys, and searches them for special kinds. One recursive converter, to_json, stands
 * behind the JSON exports and equality; one early-stopping walk, any_inside, stands behind the
 * tests for steps, failures and pending values. Functions that must not lose a step run that walk
 * before converting, since the converter writes a step as null.
 */
#include "core/value/value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zu::core {
namespace {

// Up to this magnitude a double holds every integer exactly; beyond it, neighbouring integers
// start to share one double.
constexpr double kTwoPow53 = 9007199254740992.0;

JsonValue number_to_json(double x) {
  if (!std::isfinite(x)) return nullptr;
  // Whole numbers leave as integers: 2.0 becomes unsigned 2, -3.0 becomes signed -3, while 2.5
  // stays a float. The bound also keeps both casts in range, and a negative zero passes the >=
  // test and becomes plain 0.
  if (std::trunc(x) == x && std::fabs(x) <= kTwoPow53) {
    if (x >= 0) return static_cast<std::uint64_t>(x);
    return static_cast<std::int64_t>(x);
  }
  return JsonValue::float_unchecked(x);
}

JsonValue marker(std::string_view key, JsonValue payload) {
  JsonObject o;
  o.emplace(std::string(key), std::move(payload));
  return o;
}

// The flag decides only how a pending value is written; it is passed down unchanged.
JsonValue to_json(const Value& v, bool pending_as_digest) {
  switch (v.kind()) {
    case ValueKind::Null:
    // A step shares null's form, so callers that must tell the two apart test for steps before
    // converting.
    case ValueKind::Step: return nullptr;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Number: return number_to_json(v.as_number());
    case ValueKind::Text: return v.as_text();
    case ValueKind::List: {
      JsonList out;
      out.reserve(v.as_list().size());
      for (const auto& item : v.as_list()) out.push_back(to_json(item, pending_as_digest));
      return out;
    }
    case ValueKind::Object: {
      JsonObject out;
      out.reserve(v.as_object().size());
      for (const auto& [key, member] : v.as_object()) out.emplace(key, to_json(member, pending_as_digest));
      return out;
    }
    // The digest alone stands for the file, so references that differ in name, key or path convert
    // to the same JSON.
    case ValueKind::File: return marker("file", v.as_file().digest);
    case ValueKind::Missing: return marker("missing", true);
    case ValueKind::Failed: return marker("failed", v.failed_message());
    case ValueKind::Collection: {
      JsonList entries;
      entries.reserve(v.as_collection().entries.size());
      for (const auto& entry : v.as_collection().entries) {
        // Each entry is a [key, value] pair in a list, which keeps instance order in the output.
        // Verdicts are not written.
        entries.push_back(JsonList{JsonValue(entry.key), to_json(entry.value, pending_as_digest)});
      }
      return marker("collection", std::move(entries));
    }
    case ValueKind::Pending: {
      const auto& identity = v.as_pending();
      if (pending_as_digest) return marker("pending", identity.digest);
      // The set is already sorted, so the same ids come out in the same order whatever order they
      // were collected in.
      JsonList ids(identity.pending.begin(), identity.pending.end());
      return marker("pending", std::move(ids));
    }
  }
  return nullptr;
}

// ECMAScript's words for the numbers that have no JSON form.
std::string number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return format_number(x);
}

// Tests a value before its contents and stops at the first hit, in stored order. A hit that
// returns false every time turns the search into a full visit, which collect_pending_ids relies
// on. Recursion goes one call deeper per nesting level.
template <typename Hit>
bool any_inside(const Value& v, const Hit& hit) {
  if (hit(v)) return true;
  switch (v.kind()) {
    case ValueKind::List:
      for (const auto& item : v.as_list())
        if (any_inside(item, hit)) return true;
      return false;
    case ValueKind::Object:
      for (const auto& [key, member] : v.as_object())
        if (any_inside(member, hit)) return true;
      return false;
    case ValueKind::Collection:
      for (const auto& entry : v.as_collection().entries)
        if (any_inside(entry.value, hit)) return true;
      return false;
    default: return false;
  }
}

// Appends to one shared buffer, so nested values need no temporary strings, and `join` puts the
// separator only between items. A list of null and true reads [None, True]. Files show just their
// name, and pending values leave out their ids.
void write_repr(std::string& out, const Value& v) {
  const auto join = [&](const auto& items, const auto& one) {
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += ", ";
      first = false;
      one(item);
    }
  };
  switch (v.kind()) {
    case ValueKind::Null: out += "None"; return;
    case ValueKind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case ValueKind::Number: out += number_text(v.as_number()); return;
    case ValueKind::Text: append_quoted(out, v.as_text()); return;
    case ValueKind::List:
      out += '[';
      join(v.as_list(), [&](const Value& item) { write_repr(out, item); });
      out += ']';
      return;
    case ValueKind::Object:
      out += '{';
      join(v.as_object(), [&](const ValueMember& m) {
        append_quoted(out, m.first);
        out += ": ";
        write_repr(out, m.second);
      });
      out += '}';
      return;
    case ValueKind::File: append_quoted(out, v.as_file().name); return;
    case ValueKind::Missing: out += "MISSING"; return;
    case ValueKind::Failed:
      out += "Failed(";
      append_quoted(out, v.failed_message());
      out += ')';
      return;
    case ValueKind::Collection:
      out += "Collection(";
      join(v.as_collection().entries, [&](const CollectionEntry& e) {
        append_quoted(out, e.key);
        out += ": ";
        write_repr(out, e.value);
      });
      out += ')';
      return;
    case ValueKind::Pending: out += "Pending"; return;
    case ValueKind::Step: out += "step"; return;
  }
}

}  // namespace

Value value_from_json(const JsonValue& json) {
  switch (json.kind()) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return json.as_bool();
    // Numbers are held as doubles, so integers beyond 2^53 can lose their last digits here. The
    // constructor used also turns a negative zero into zero.
    case JsonKind::Number: return Value(json.number_as_double());
    case JsonKind::Text: return json.as_text();
    case JsonKind::List: {
      ValueList out;
      out.reserve(json.as_list().size());
      for (const auto& item : json.as_list()) out.push_back(value_from_json(item));
      return out;
    }
    case JsonKind::Object: {
      ValueObject out;
      out.reserve(json.as_object().size());
      for (const auto& [key, member] : json.as_object()) out.emplace(key, value_from_json(member));
      return out;
    }
  }
  return nullptr;
}

JsonValue value_to_json(const Value& value, bool pending_as_digest) {
  return to_json(value, pending_as_digest);
}

JsonValue value_to_json_plain(const Value& value) { return to_json(value, false); }

std::optional<JsonValue> value_to_json_if_resolved(const Value& value) {
  // Neither kind has a final JSON form: a pending value would become a marker and a step would
  // become null.
  if (value_has_pending_or_step(value)) return std::nullopt;
  return to_json(value, false);
}

std::optional<Value> value_from_f64(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return Value(x);
}

std::expected<std::string, std::string> value_to_text(const Value& value) {
  // The search goes to any depth, because a step nested in a list would otherwise be written as
  // null by the default branch.
  if (value_has_step(value)) return std::unexpected(std::string(kStepHint));
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Missing: return std::string();
    case ValueKind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case ValueKind::Number: return number_text(value.as_number());
    case ValueKind::Text: return value.as_text();
    case ValueKind::File: {
      const auto& file = value.as_file();
      // Content held in the reference is preferred, with JSON keeping its stored member order.
      // Without content the digest stands in, and the local copy is not read.
      if (const auto* text = std::get_if<std::string>(&file.content)) return *text;
      if (const auto* json = std::get_if<JsonValue>(&file.content)) return json_text_in_order(*json);
      return "sha256:" + file.digest;
    }
    default: return canonical_json(to_json(value, false));
  }
}

std::uint64_t value_bytes(const Value& value) {
  // Most values a template or a with-value is made of hold no items: counted without a walk.
  if (value.is_text()) return value.as_text().size();
  if (!value.is_list() && !value.is_object() && !value.is_collection()) return 0;
  std::uint64_t bytes = 0;
  // An explicit stack of borrowed pointers replaces recursion, so deep nesting cannot exhaust the
  // call stack; the order of visits does not affect a sum. For {"ab": ["xyz", 1]} the member adds
  // 2 + 16, the two list items 2 * 16 and the text 3, which makes 53.
  std::vector<const Value*> left{&value};
  while (!left.empty()) {
    const Value& v = *left.back();
    left.pop_back();
    if (v.is_text()) {
      bytes += v.as_text().size();
    } else if (v.is_list()) {
      bytes += v.as_list().size() * kValueItemBytes;
      for (const Value& item : v.as_list()) left.push_back(&item);
    } else if (v.is_object()) {
      for (const auto& [name, member] : v.as_object()) {
        bytes += name.size() + kValueItemBytes;
        left.push_back(&member);
      }
    } else if (v.is_collection()) {
      for (const CollectionEntry& entry : v.as_collection().entries) {
        bytes += entry.key.size() + kValueItemBytes;
        left.push_back(&entry.value);
      }
    }
  }
  return bytes;
}

std::string value_repr(const Value& value) {
  std::string out;
  write_repr(out, value);
  return out;
}

std::expected<std::string, std::string> instance_key_text(const Value& value) {
  // Kinds that can serve as a key return straight from the switch; the others only set the name
  // for the shared error at the end. A file gives its stem, so cat.png becomes cat.
  std::string_view kind_name;
  switch (value.kind()) {
    case ValueKind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case ValueKind::Number: return number_text(value.as_number());
    case ValueKind::Text: return value.as_text();
    case ValueKind::File: return file_stem(value.as_file());
    case ValueKind::Step: return std::unexpected(std::string(kStepHint));
    case ValueKind::Null: kind_name = "NoneType"; break;
    case ValueKind::List: kind_name = "list"; break;
    case ValueKind::Object: kind_name = "dict"; break;
    case ValueKind::Missing: kind_name = "_Missing"; break;
    case ValueKind::Failed: kind_name = "Failed"; break;
    case ValueKind::Collection: kind_name = "Collection"; break;
    case ValueKind::Pending: kind_name = "Pending"; break;
  }
  return std::unexpected(fmt::format("an instance key is text or a number, not {}", kind_name));
}

void collect_pending_ids(const Value& value, PendingSet& ids) {
  // The visitor returns false even after a match, so the walk goes on and gathers the ids of every
  // pending value. Ids already in the set stay, which lets a caller collect over several
  // arguments.
  any_inside(value, [&](const Value& v) {
    if (v.is_pending()) ids.insert(v.as_pending().pending.begin(), v.as_pending().pending.end());
    return false;
  });
}

std::optional<std::string> first_failure(const Value& value) {
  const Value* found = nullptr;
  any_inside(value, [&](const Value& v) {
    // Setting the pointer also ends the walk, so a later failure cannot replace the first. It
    // points into `value`, which outlives this call.
    if (v.is_failed()) found = &v;
    return found != nullptr;
  });
  if (!found) return std::nullopt;
  return found->failed_message();
}

bool value_has_step(const Value& value) {
  return any_inside(value, [](const Value& v) { return v.is_step(); });
}
bool value_has_failed(const Value& value) {
  return any_inside(value, [](const Value& v) { return v.is_failed(); });
}
bool value_has_pending(const Value& value) {
  return any_inside(value, [](const Value& v) { return v.is_pending(); });
}
bool value_has_pending_or_step(const Value& value) {
  return any_inside(value, [](const Value& v) { return v.is_pending() || v.is_step(); });
}

bool values_equal(const Value& a, const Value& b) {
  // Steps are settled before conversion, since as JSON a step would compare equal to null.
  if (a.is_step()) return b.is_step() && a.as_step() == b.as_step();
  if (b.is_step()) return false;
  // Pending values compare by the ids they wait on, so two waits on the same instances are equal.
  return to_json(a, false) == to_json(b, false);
}

// Only the list and object layers are written here, because that is where stored order matters;
// keys and scalars go to the canonical writer. Text is appended, so whatever `out` already holds
// is kept.
void write_json_in_order(std::string& out, const JsonValue& value) {
  if (value.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& item : value.as_list()) {
      if (!first) out += ',';
      first = false;
      write_json_in_order(out, item);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
      if (!first) out += ',';
      first = false;
      write_canonical_string(out, key);
      out += ':';
      write_json_in_order(out, member);
    }
    out += '}';
  } else {
    write_canonical(out, value);
  }
}

std::string json_text_in_order(const JsonValue& value) {
  std::string out;
  write_json_in_order(out, value);
  return out;
}

std::string file_stem(const FileRef& file) {
  std::string_view name = file.name;
  std::string_view part;
  // Steps back over trailing slashes and "." parts until a real name is found: a/b/. gives b. A
  // name made only of such parts leaves `part` empty.
  while (!name.empty()) {
    const auto slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!last.empty() && last != ".") {
      part = last;
      break;
    }
    if (slash == std::string_view::npos) break;
    name = name.substr(0, slash);
  }
  const auto dot = part.rfind('.');
  // Only the last extension is cut, so a.tar.gz gives a.tar. A sole dot at the start or the end
  // does not count, so .env and name. stay whole.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != part.size())
    return std::string(part.substr(0, dot));
  return std::string(part);
}

FileRef file_ref_with_key(const FileRef& file, std::string_view key) {
  // Works on a copy, so the caller's reference keeps its own key; a key already present is
  // replaced in the copy.
  FileRef out = file;
  out.key = std::string(key);
  return out;
}

std::optional<std::size_t> collection_position(const std::vector<CollectionEntry>& entries,
                                               std::string_view key) {
  // Entries are a plain vector without an index, so each lookup is a linear scan.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == key) return i;
  }
  return std::nullopt;
}

const JsonValue& empty_items_schema() {
  // Initialised once, even when first calls race, and kept until the program exits, so callers may
  // hold on to the reference.
  static const JsonValue empty = JsonObject{};
  return empty;
}

const JsonValue& empty_member_schema() {
  // A separate object from the one above, so the two can be told apart by address although both
  // are empty.
  static const JsonValue empty = JsonObject{};
  return empty;
}

}  // namespace zu::core

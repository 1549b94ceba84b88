/*
 * Checks a value against a schema by recursion and words each failure as it goes. The entry point
 * makes one pattern cache for the whole check and hands it down with the path and the findings
 * list, which all levels share and change in place. At each level the schema's members are taken
 * in their own order: a keyword first gathers its messages and the child values it applies to,
 * then the messages are stored under the current path, and then the children are checked. The
 * display functions turn values into the text those messages quote.
 */
#include "core/inputs/input_validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "core/documents/truthy.hpp"
#include "core/inputs/input_pattern.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zu::core {
namespace {

// Up to this magnitude a double holds whole numbers exactly, and the cast to a 64-bit integer
// stays in range.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

void write_display(std::string& out, const Value& v);

// The callback receives only the item, so it must append to the same string as `out`; otherwise
// the separators and the items end up in different texts.
template <typename Items, typename One>
void join(std::string& out, const Items& items, const One& one) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    one(item);
  }
}

// NaN and the infinities are handled first because they must not reach the integer cast. A whole
// number within 2^53 loses its decimal point, so 3.0 shows as 3 and negative zero as 0; 1.5 and
// larger magnitudes go to write_number.
void write_number_display(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
  } else if (std::trunc(x) == x && std::fabs(x) <= kExactIntegers) {
    out += std::to_string(static_cast<std::int64_t>(x));
  } else {
    write_number(out, x);
  }
}

// Lists, objects and collections recurse into the same buffer, so a nested value is written whole.
// A file contributes its name and nothing of its content, and a text is quoted at every depth,
// which keeps the text '1' apart from the number 1 in a message.
void write_display(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: out += "None"; return;
    case ValueKind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case ValueKind::Number: write_number_display(out, v.as_number()); return;
    case ValueKind::Text: append_quoted(out, v.as_text()); return;
    case ValueKind::List:
      out += '[';
      join(out, v.as_list(), [&](const Value& item) { write_display(out, item); });
      out += ']';
      return;
    case ValueKind::Object:
      out += '{';
      join(out, v.as_object(), [&](const ValueMember& m) {
        append_quoted(out, m.first);
        out += ": ";
        write_display(out, m.second);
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
      out += "Collection([";
      join(out, v.as_collection().entries, [&](const CollectionEntry& e) {
        out += '(';
        append_quoted(out, e.key);
        out += ", ";
        write_display(out, e.value);
        out += ')';
      });
      out += "])";
      return;
    case ValueKind::Pending: out += "Pending"; return;
    case ValueKind::Step: out += "View"; return;
  }
}

// An unknown type name matches nothing, so a schema that lists only such names rejects the value.
bool type_matches(std::string_view name, const Value& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_bool();
  if (name == "number") return v.is_number();
  // A whole number counts whatever its written form, so 3.0 is an integer. Infinity minus itself
  // is NaN, which is not equal to 0, so an infinite value is not one.
  if (name == "integer") return v.is_number() && v.as_number() - std::trunc(v.as_number()) == 0;
  if (name == "string") return v.is_text();
  if (name == "array") return v.is_list();
  if (name == "object") return v.is_object();
  return false;
}

// True for infinities and NaN as well, since the difference is then NaN; fails_multiple_of relies
// on this to keep them away from fmod.
bool has_fraction(double x) { return x - std::trunc(x) != 0; }

// Two whole numbers use fmod, which is exact even where a quotient would be rounded: 10 against 4
// leaves 2 and fails. Otherwise the quotient must be finite and whole: 7.5 against 2.5 gives 3 and
// passes, 7 against 2.5 gives 2.8 and fails. The caller rules out a zero or NaN divisor.
bool fails_multiple_of(double v, double m) {
  if (!has_fraction(v) && !has_fraction(m)) return std::fmod(v, m) != 0;
  const double q = v / m;
  return !std::isfinite(q) || has_fraction(q);
}

// Length limits count decoded characters, not bytes: "é" in UTF-8 takes two bytes and adds one to
// the count. The loop advances by the length decode_utf8 reports.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += decode_utf8(text, i).length;
    ++n;
  }
  return n;
}

// "should be non-empty" / "is too short", and "is expected to be empty" / "is too long".
std::string too_few(const Value& v, double limit) {
  // The caller has already found the count below the limit, so a limit of 1 means the value is
  // empty. An empty list under minItems 1 reads "[] should be non-empty", and [1] under minItems 2
  // reads "[1] is too short".
  return fmt::format("{} {}", value_display(v), limit == 1 ? "should be non-empty" : "is too short");
}
std::string too_many(const Value& v, double limit) {
  return fmt::format("{} {}", value_display(v), limit == 0 ? "is expected to be empty" : "is too long");
}

// The members of an object value that the schema's `properties` does not name, in the value's order.
std::vector<const ValueMember*> additional_members(const JsonValue& schema, const Value& value) {
  // Without a usable `properties` object no member is named, so they all count as additional. The
  // returned pointers refer into `value` and last only as long as it stays unchanged.
  const JsonValue* properties = schema.find("properties");
  const JsonObject* named = properties && properties->is_object() ? &properties->as_object() : nullptr;
  std::vector<const ValueMember*> out;
  for (const auto& member : value.as_object())
    if (!named || !named->contains(member.first)) out.push_back(&member);
  return out;
}

// A field whose default is null may be left out, and null is then its value: it passes whatever else
// the field asks of a given value (an enum, a plain type).
bool null_default(const JsonValue& schema) {
  const JsonValue* d = schema.is_object() ? schema.find("default") : nullptr;
  return d && d->is_null();
}

// A value still to be checked, with the path segment that leads to it. Schema and value are
// borrowed from the ones being walked, so both must outlive the descent.
struct ChildCheck {
  InputPathSegment segment;
  const JsonValue* schema;
  const Value* value;
};

// The patterns of one check by operand: the items of a long list share their schema's pattern, so it
// is compiled once per check rather than once per item. Null marks a pattern that does not compile.
using PatternCache = std::unordered_map<const JsonValue*, std::unique_ptr<RE2>>;

// Declared ahead because the public entry point below calls it before its definition.
void validate(const JsonValue& schema, const Value& value, InputPath& path, std::vector<ValidationFinding>& findings,
              PatternCache& patterns);

}  // namespace

std::string value_display(const Value& value) {
  std::string out;
  write_display(out, value);
  return out;
}

void validate_input_value(const JsonValue& schema, const Value& value, InputPath& path,
                          std::vector<ValidationFinding>& findings) {
  // Keys are addresses of operands inside the schema, so the cache lives for this one call, during
  // which the schema stays in place.
  PatternCache patterns;
  validate(schema, value, path, findings, patterns);
}

namespace {

void validate(const JsonValue& schema, const Value& value, InputPath& path, std::vector<ValidationFinding>& findings,
              PatternCache& patterns) {
  // A schema that is not an object, such as a plain true or false under `items`, accepts the
  // value.
  if (!schema.is_object()) return;
  std::vector<std::string> messages;
  std::vector<ChildCheck> children;
  for (const auto& [keyword, operand] : schema.as_object()) {
    // Both lists are reused from keyword to keyword, so leftovers here would be reported or
    // checked a second time.
    messages.clear();
    children.clear();
    if (keyword == "type") {
      std::vector<std::string_view> names;
      if (operand.is_text()) {
        names.push_back(operand.as_text());
      } else if (operand.is_list()) {
        for (const auto& item : operand.as_list())
          if (item.is_text()) names.push_back(item.as_text());
      } else {
        continue;
      }
      // One matching name is enough: null passes ["string", "null"], while 3 fails with "3 is not
      // of type 'string', 'null'".
      if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return type_matches(n, value); })) {
        std::string listed;
        join(listed, names, [&](std::string_view n) { append_quoted(listed, n); });
        messages.push_back(fmt::format("{} is not of type {}", value_display(value), listed));
      }
    } else if (keyword == "enum") {
      if (!operand.is_list()) continue;
      // Members are converted to Values so that the comparison and the message use the same rules
      // as the input. Conversion goes on after a match, and the full list is what a failure
      // message shows.
      ValueList members;
      members.reserve(operand.as_list().size());
      bool found = false;
      for (const auto& member : operand.as_list()) {
        members.push_back(input_value_from_json(member));
        found = found || input_values_equal(value, members.back());
      }
      if (!found)
        messages.push_back(fmt::format("{} is not one of {}", value_display(value), value_display(Value(std::move(members)))));
    } else if (keyword == "minimum" || keyword == "maximum" || keyword == "exclusiveMinimum" ||
               keyword == "exclusiveMaximum" || keyword == "multipleOf") {
      // Bounds apply only to numbers; a value of another kind is left for `type` to report.
      if (!operand.is_number() || !value.is_number()) continue;
      const double v = value.as_number();
      const double limit = operand.number_as_double();
      const std::string shown = value_display(value);
      if (keyword == "minimum" && v < limit) {
        messages.push_back(fmt::format("{} is less than the minimum of {}", shown, json_repr(operand)));
      } else if (keyword == "maximum" && v > limit) {
        messages.push_back(fmt::format("{} is greater than the maximum of {}", shown, json_repr(operand)));
      } else if (keyword == "exclusiveMinimum" && v <= limit) {
        messages.push_back(fmt::format("{} is less than or equal to the minimum of {}", shown, json_repr(operand)));
      } else if (keyword == "exclusiveMaximum" && v >= limit) {
        messages.push_back(fmt::format("{} is greater than or equal to the maximum of {}", shown, json_repr(operand)));
      } else if (keyword == "multipleOf" && limit != 0 && !std::isnan(limit) && fails_multiple_of(v, limit)) {
        messages.push_back(fmt::format("{} is not a multiple of {}", shown, json_repr(operand)));
      }
    } else if (keyword == "pattern") {
      if (!operand.is_text() || !value.is_text()) continue;
      // Only the first use of an operand compiles it. A failed compile is stored as null too, so
      // it is not tried again for later items.
      auto [cached, fresh] = patterns.try_emplace(&operand);
      if (fresh) cached->second = compile_input_pattern(operand.as_text());
      const RE2* re = cached->second.get();
      const std::string& text = value.as_text();
      // The match may lie anywhere in the text: pattern "b" accepts "abc", and a pattern that must
      // cover the whole text needs its own anchors.
      if (!re || !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re))
        messages.push_back(fmt::format("{} does not match {}", value_display(value), quote(operand.as_text())));
    } else if (keyword == "minLength" || keyword == "maxLength") {
      if (!operand.is_number() || !value.is_text()) continue;
      const double count = static_cast<double>(scalar_count(value.as_text()));
      const double limit = operand.number_as_double();
      if (keyword == "minLength" && count < limit) messages.push_back(too_few(value, limit));
      if (keyword == "maxLength" && count > limit) messages.push_back(too_many(value, limit));
    } else if (keyword == "minItems" || keyword == "maxItems") {
      if (!operand.is_number() || !value.is_list()) continue;
      const double count = static_cast<double>(value.as_list().size());
      const double limit = operand.number_as_double();
      if (keyword == "minItems" && count < limit) messages.push_back(too_few(value, limit));
      if (keyword == "maxItems" && count > limit) messages.push_back(too_many(value, limit));
    } else if (keyword == "uniqueItems") {
      if (!value.is_list() || value.as_list().empty() || !is_truthy(operand)) continue;
      const ValueList& items = value.as_list();
      bool repeated = false;
      // Each pair is compared at most once and the search stops at the first repeat. The work
      // grows with the square of the list length when all items differ.
      for (std::size_t i = 1; i < items.size() && !repeated; ++i)
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = input_values_equal(items[i], items[j]);
      if (repeated) messages.push_back(fmt::format("{} has non-unique elements", value_display(value)));
    } else if (keyword == "required") {
      if (!value.is_object() || !operand.is_list()) continue;
      // Presence is what counts: a member that holds null is not reported here.
      for (const auto& name : operand.as_list())
        if (name.is_text() && !value.find(name.as_text()))
          messages.push_back(fmt::format("{} is a required property", quote(name.as_text())));
    } else if (keyword == "additionalProperties") {
      if (!value.is_object()) continue;
      // False gives a single finding at the object's own path that names all the extras in byte
      // order, such as "('a', 'b' were unexpected)". An object operand instead becomes the schema
      // of each extra member, and true allows them.
      if (operand.is_bool() && !operand.as_bool()) {
        auto extra = additional_members(schema, value);
        if (extra.empty()) continue;
        std::vector<std::string_view> names;
        for (const auto* m : extra) names.push_back(m->first);
        std::sort(names.begin(), names.end());
        std::string listed;
        join(listed, names, [&](std::string_view n) { append_quoted(listed, n); });
        messages.push_back(fmt::format("Additional properties are not allowed ({} {} unexpected)", listed,
                                       names.size() == 1 ? "was" : "were"));
      } else if (operand.is_object()) {
        for (const auto* m : additional_members(schema, value)) children.push_back({m->first, &operand, &m->second});
      }
    } else if (keyword == "items") {
      if (!value.is_list() || value.as_list().empty()) continue;
      for (std::size_t i = 0; i < value.as_list().size(); ++i) children.push_back({i, &operand, &value.as_list()[i]});
    } else if (keyword == "properties") {
      if (!value.is_object() || !operand.is_object() || operand.as_object().empty()) continue;
      for (const auto& [name, sub] : operand.as_object()) {
        const Value* member = value.find(name);
        // An absent member is skipped because reporting it is the work of `required`.
        if (!member || (member->is_null() && null_default(sub))) continue;
        children.push_back({name, &sub, member});
      }
    } else {
      continue;
    }
    // The path is copied into the finding here, before descending, since the shared path changes
    // with each child.
    for (auto& message : messages) findings.push_back(ValidationFinding{path, std::move(message)});
    for (const auto& child : children) {
      // Every push is matched by a pop after the recursive call, so siblings start from the same
      // path and the caller gets its path back.
      path.push_back(child.segment);
      validate(*child.schema, *child.value, path, findings, patterns);
      path.pop_back();
    }
  }
}

}  // namespace
}  // namespace zu::core

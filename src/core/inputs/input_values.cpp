/*
 * Fills absent inputs from schema defaults and turns validation findings into one short report.
 * Filling is a single template that serves both JSON values and run-time values, differing only in
 * how a default is converted. The report runs the validator, orders what it found by path and
 * formats the first few. Conversion from JSON and equality are separate helpers, which the
 * validator in turn uses for `enum` and `uniqueItems`.
 */
#include "core/inputs/input_values.hpp"

#include <algorithm>

#include "core/documents/truthy.hpp"
#include "core/inputs/input_validation.hpp"

namespace zu::core {
namespace {

// Limits the text only: findings are all collected and sorted first, so the ones shown are the
// lowest paths rather than the first found.
constexpr std::size_t kMostFindings = 8;

// Index before name, indices by number, names by bytes; a prefix first.
bool path_less(const InputPath& a, const InputPath& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    // Alternative 1 of the segment is the list index. The variant's own ordering would put names
    // first, so mixed segments are decided here.
    if (x.index() != y.index()) return x.index() == 1;
    if (x == y) continue;
    return x < y;
  }
  return a.size() < b.size();
}

// Takes the value by move and returns it filled; a value whose kind does not agree with the
// schema's `type` comes back unchanged, for validation to report.
template <typename V, typename FromDefault>
V apply_defaults(const JsonValue& schema, V value, const FromDefault& from_default) {
  if (value.is_list() && schema_type_is(schema, "array")) {
    const JsonValue* items = schema.find("items");
    if (!items) return value;
    for (auto& element : value.as_list()) element = apply_defaults(*items, std::move(element), from_default);
    return value;
  }
  if (!value.is_object() || !schema_type_is(schema, "object")) return value;
  const JsonValue* properties = schema.find("properties");
  if (!properties || !properties->is_object()) return value;
  auto& members = value.as_object();
  for (const auto& [name, property] : properties->as_object()) {
    // A member that is present keeps its value, even null, and is only filled further down.
    if (auto it = members.find(name); it != members.end()) {
      it.value() = apply_defaults(property, std::move(it.value()), from_default);
    } else if (const JsonValue* fallback = property.find("default")) {
      // A declared default wins over building the object from its fields, and it is inserted as it
      // stands, without filling its own gaps.
      members.insert_or_assign(name, from_default(*fallback));
    } else if (const JsonValue* nested = property.find("properties"); nested) {
      // With `style` absent and its only field `color` defaulting to "red", an empty object is
      // made and filled, giving {"style": {"color": "red"}}. If `style` has required fields it
      // stays absent, as an object made here would lack them.
      const JsonValue* required = property.find("required");
      if (!required || !is_truthy(*required)) {
        using Object = std::remove_cvref_t<decltype(members)>;
        members.insert_or_assign(name, apply_defaults(property, V(Object{}), from_default));
      }
    }
  }
  return value;
}

}  // namespace

// A type list matches on any of its names, so ["string", "null"] answers true for both.
bool schema_type_is(const JsonValue& schema, std::string_view type) {
  const JsonValue* t = schema.find("type");
  if (!t) return false;
  if (t->is_text()) return t->as_text() == type;
  if (!t->is_list()) return false;
  return std::any_of(t->as_list().begin(), t->as_list().end(),
                     [&](const JsonValue& item) { return item.is_text() && item.as_text() == type; });
}

JsonValue apply_input_defaults(const JsonValue& schema, JsonValue value) {
  return apply_defaults(schema, std::move(value), [](const JsonValue& d) { return d; });
}

Value apply_value_input_defaults(const JsonValue& schema, Value value) {
  return apply_defaults(schema, std::move(value), [](const JsonValue& d) { return input_value_from_json(d); });
}

std::optional<std::string> input_validation_text(const JsonValue& schema, const Value& values) {
  std::vector<ValidationFinding> findings;
  InputPath path;
  validate_input_value(schema, values, path, findings);
  if (findings.empty()) return std::nullopt;
  // Findings with equal paths must keep the order in which the schema's keywords produced them,
  // hence the stable sort.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const ValidationFinding& a, const ValidationFinding& b) { return path_less(a.path, b.path); });
  std::string text;
  for (std::size_t i = 0; i < findings.size() && i < kMostFindings; ++i) {
    if (i) text += "; ";
    text += format_input_path(findings[i].path);
    text += ": ";
    text += findings[i].message;
  }
  return text;
}

// An empty path stands for the whole input object and gives just "inputs".
std::string format_input_path(const InputPath& path) {
  std::string out = "inputs";
  for (const auto& segment : path) {
    if (const auto* name = std::get_if<std::string>(&segment)) {
      out += '.';
      out += *name;
    } else {
      out += '[';
      out += std::to_string(std::get<std::size_t>(segment));
      out += ']';
    }
  }
  return out;
}

std::string input_flag_name(std::string_view name) {
  std::string out = "--";
  out += name;
  std::replace(out.begin() + 2, out.end(), '_', '-');
  return out;
}

// Values of different kinds are unequal, so true does not match 1 nor '1' match 1.
bool input_values_equal(const Value& a, const Value& b) {
  switch (a.kind()) {
    case ValueKind::Null: return b.is_null();
    case ValueKind::Bool: return b.is_bool() && a.as_bool() == b.as_bool();
    case ValueKind::Number: return b.is_number() && a.as_number() == b.as_number();
    case ValueKind::Text: return b.is_text() && a.as_text() == b.as_text();
    case ValueKind::List: {
      if (!b.is_list() || a.as_list().size() != b.as_list().size()) return false;
      for (std::size_t i = 0; i < a.as_list().size(); ++i)
        if (!input_values_equal(a.as_list()[i], b.as_list()[i])) return false;
      return true;
    }
    case ValueKind::Object: {
      if (!b.is_object() || a.as_object().size() != b.as_object().size()) return false;
      // Equal sizes and unique names make one direction enough: if each member of `a` has an equal
      // one in `b`, nothing in `b` is left over.
      for (const auto& [name, member] : a.as_object()) {
        const Value* other = b.find(name);
        if (!other || !input_values_equal(member, *other)) return false;
      }
      return true;
    }
    case ValueKind::Missing: return b.is_missing();
    default: return false;
  }
}

Value input_value_from_json(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return value.as_bool();
    // Numbers pass through a double, so integers beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    case JsonKind::Number: return Value::exact_number(value.number_as_double());
    case JsonKind::Text: return value.as_text();
    case JsonKind::List: {
      ValueList out;
      out.reserve(value.as_list().size());
      for (const auto& item : value.as_list()) out.push_back(input_value_from_json(item));
      return out;
    }
    case JsonKind::Object: {
      ValueObject out;
      out.reserve(value.as_object().size());
      for (const auto& [name, member] : value.as_object()) out.insert_or_assign(name, input_value_from_json(member));
      return out;
    }
  }
  return nullptr;
}

}  // namespace zu::core

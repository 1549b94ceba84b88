/*
 * Prepares the values a group step passes on: defaults are filled in, the values are walked beside
 * the schema to bind file inputs, and the result is validated in a copy where files stand as their
 * names. Optional inputs still absent then become null. Binding stops at the first refusal, and
 * validation is put off while a value is failed or pending. The matrix functions are separate and
 * share one numbering, in which a position is decomposed into one index per axis.
 */
#include "core/inputs/group_inputs.hpp"

#include "core/inputs/input_binding.hpp"
#include "core/inputs/input_validation.hpp"
#include "core/inputs/input_values.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// Searches depth first and stops at the first hit. Missing doesn't count, so a missing value
// doesn't hold back validation.
bool value_has_failed_or_pending(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Failed:
    case ValueKind::Pending: return true;
    case ValueKind::List:
      for (const auto& item : value.as_list())
        if (value_has_failed_or_pending(item)) return true;
      return false;
    case ValueKind::Object:
      for (const auto& [name, member] : value.as_object())
        if (value_has_failed_or_pending(member)) return true;
      return false;
    case ValueKind::Collection:
      for (const auto& entry : value.as_collection().entries)
        if (value_has_failed_or_pending(entry.value)) return true;
      return false;
    default: return false;
  }
}

// Also supplies the text handed to the binder, so the number 3 given to a file input is bound as
// the path "3".
std::string group_value_text(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return value.as_bool() ? "true" : "false";
    case ValueKind::Number: return format_number(value.as_number());
    case ValueKind::Text: return value.as_text();
    case ValueKind::File: return value.as_file().name;
    case ValueKind::Missing: return "MISSING";
    default: return value_display(value);
  }
}

namespace {

// Files as Text of their names, lists and objects rebuilt, everything else copied.
Value value_file_names_for_validation(const Value& value) {
  switch (value.kind()) {
    case ValueKind::File: return Value(value.as_file().name);
    case ValueKind::List: {
      ValueList out;
      out.reserve(value.as_list().size());
      for (const auto& item : value.as_list()) out.push_back(value_file_names_for_validation(item));
      return out;
    }
    case ValueKind::Object: {
      ValueObject out;
      out.reserve(value.as_object().size());
      for (const auto& [name, member] : value.as_object()) out.insert_or_assign(name, value_file_names_for_validation(member));
      return out;
    }
    default: return value;
  }
}

// Rebuilds the value with its files bound, choosing the schema for each nested part. The file
// annotation is tested first, so an annotated array is handled as a `files` input and not element
// by element through its `items`. The first error ends the walk, and nothing partly bound is
// returned.
std::expected<Value, std::string> bind_group_value(const JsonValue& schema, const Value& value, FileBinder& binder) {
  if (auto annotation = file_annotation(schema)) {
    // These must not reach the binder, which would take their text, such as "null", for a path.
    // One pending element is enough for a whole list to come back unbound.
    if (value.is_null() || value_has_failed_or_pending(value)) return value;
    const auto bind_one = [&](const Value& v) -> std::expected<Value, std::string> {
      // A file that is already bound is kept as it is, without a check of its kind here.
      if (v.is_file()) return v;
      auto file = binder.bind(group_value_text(v), annotation->kind);
      if (!file) return std::unexpected(std::move(file).error());
      return Value(std::move(*file));
    };
    if (!annotation->many) return bind_one(value);
    // One path or file for a `files` input is a list of one, as from --inputs or a flag.
    if (!value.is_list()) {
      auto bound = bind_one(value);
      if (!bound) return bound;
      return Value(ValueList{std::move(*bound)});
    }
    ValueList out;
    out.reserve(value.as_list().size());
    for (const auto& element : value.as_list()) {
      if (value_has_failed_or_pending(element)) {
        out.push_back(element);
        continue;
      }
      auto bound = bind_one(element);
      if (!bound) return bound;
      out.push_back(std::move(*bound));
    }
    return Value(std::move(out));
  }
  // Descends only where value and schema agree on the shape. A list under an object schema falls
  // through to the end unchanged and is left for validation to judge.
  if (value.is_list() && schema_type_is(schema, "array")) {
    ValueList out;
    out.reserve(value.as_list().size());
    for (const auto& element : value.as_list()) {
      auto bound = bind_group_value(items_schema(schema), element, binder);
      if (!bound) return bound;
      out.push_back(std::move(*bound));
    }
    return Value(std::move(out));
  }
  if (value.is_object() && schema_type_is(schema, "object")) {
    ValueObject out;
    out.reserve(value.as_object().size());
    for (const auto& [name, member] : value.as_object()) {
      auto bound = bind_group_value(member_schema(schema, name), member, binder);
      if (!bound) return bound;
      out.insert_or_assign(name, std::move(*bound));
    }
    return Value(std::move(out));
  }
  return value;
}

}  // namespace

GroupInputs bind_group_inputs(const JsonValue& schema, const Value& values, FileBinder& binder) {
  const Value filled = apply_value_input_defaults(schema, values);
  auto bound = bind_group_value(schema, filled, binder);
  // The caller's values come back without defaults, and neither validation nor the null filling
  // below takes place.
  if (!bound) return GroupInputs{values, {std::move(bound).error()}};
  GroupInputs out;
  // A value that isn't known yet can't be judged, so nothing is reported about it. This must come
  // before `*bound` is moved from below.
  if (!value_has_failed_or_pending(*bound))
    if (auto text = input_validation_text(schema, value_file_names_for_validation(*bound)))
      out.errors.push_back(std::move(*text));
  out.value = bound->is_object() ? std::move(*bound) : values;
  // An input the step may leave out, and did, is null inside the group, as a run's own are; a
  // required one left out stays missing, so the problem above is the only one it makes.
  const JsonValue* properties = schema.find("properties");
  // Done after validation, so the added nulls are never held against the schema. With properties a
  // and b, a required and both absent, the result gains b as null and a stays absent.
  if (out.value.is_object() && properties && properties->is_object()) {
    const JsonValue* required = schema.find("required");
    const auto is_required = [&](std::string_view name) {
      if (!required || !required->is_list()) return false;
      for (const JsonValue& entry : required->as_list())
        if (entry.is_text() && entry.as_text() == name) return true;
      return false;
    };
    ValueObject& members = out.value.as_object();
    // A member that is present is left alone, whatever its value.
    for (const auto& [name, member] : properties->as_object())
      if (members.find(name) == members.end() && !is_required(name)) members.insert_or_assign(name, Value(nullptr));
  }
  return out;
}

// With no axes the product is 1, giving one empty combination. An empty axis makes it 0, so the
// loop that would divide by that axis' size doesn't run.
std::vector<std::vector<Value>> matrix_combinations(const std::vector<std::vector<Value>>& axes) {
  std::size_t count = 1;
  for (const auto& axis : axes) count *= axis.size();
  std::vector<std::vector<Value>> combinations;
  combinations.reserve(count);
  std::vector<std::size_t> at(axes.size());
  for (std::size_t c = 0; c < count; ++c) {
    matrix_combination_at(axes, c, at);
    std::vector<Value>& combination = combinations.emplace_back();
    combination.reserve(axes.size());
    for (std::size_t a = 0; a < axes.size(); ++a) combination.push_back(axes[a][at[a]]);
  }
  return combinations;
}

// Reads `position` as a number whose digits have the axis lengths as bases, last axis first. For
// lengths 2 and 3, position 4 gives 4 % 3 = 1 and carries 4 / 3 = 1, so `at` is {1, 1}. No axis
// may be empty, since its length is the divisor, and a position at or past the product wraps round
// to the start.
void matrix_combination_at(const std::vector<std::vector<Value>>& axes, std::size_t position,
                           std::vector<std::size_t>& at) {
  at.resize(axes.size());
  // The decrement sits in the condition because an unsigned index can't go below zero to end the
  // loop.
  for (std::size_t a = axes.size(); a-- > 0;) {
    at[a] = position % axes[a].size();
    position /= axes[a].size();
  }
}

}  // namespace zu::core

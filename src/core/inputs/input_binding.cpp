/*
 * Turns the raw values of inputs files and flags into the given and complete value objects of a
 * run. bind_input_values makes file path texts absolute while each source's folder is still known,
 * merges the sources, refuses undeclared names, fills defaults and validates, and only then reads
 * the input files. The helpers walk schema and value side by side, and where the two differ in
 * shape they pass the value on unresolved. One display name map is shared throughout: path
 * resolution fills it, and reading a file looks up the name to show for it.
 */
#include "core/inputs/input_binding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/documents/truthy.hpp"
#include "core/inputs/glob.hpp"
#include "core/inputs/input_values.hpp"
#include "core/text/text.hpp"
#include "core/util/path_normalization.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

bool contains_glob(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// The annotation is tested before the shape because a `files` schema is itself an array: at_file
// must get the whole list, not its items one by one. It gets null values too, so each callback
// decides what null means.
template <typename Fn>
JsonValue walk_files(const JsonValue& schema, const JsonValue& value, const Fn& at_file) {
  if (auto annotation = file_annotation(schema)) return at_file(*annotation, value);
  if (value.is_list() && schema_type_is(schema, "array")) {
    JsonList out;
    out.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) out.push_back(walk_files(items_schema(schema), item, at_file));
    return out;
  }
  if (value.is_object() && schema_type_is(schema, "object")) {
    JsonObject out;
    out.reserve(value.as_object().size());
    for (const auto& [name, member] : value.as_object())
      out.insert_or_assign(name, walk_files(member_schema(schema, name), member, at_file));
    return out;
  }
  // A shape the schema does not describe comes back unchanged, so that validation judges what was
  // written.
  return value;
}

}  // namespace

// The marker's presence alone makes a schema a file schema. A `kind` that is not text leaves the
// default "file", and absent `many` and `glob` stay false.
std::optional<FileAnnotation> file_annotation(const JsonValue& schema) {
  const JsonValue* marker = schema.find("x-zu-file");
  if (!marker) return std::nullopt;
  FileAnnotation out;
  if (const JsonValue* kind = marker->find("kind"); kind && kind->is_text()) out.kind = kind->as_text();
  if (const JsonValue* many = marker->find("many")) out.many = is_truthy(*many);
  if (const JsonValue* glob = marker->find("glob")) out.glob = is_truthy(*glob);
  return out;
}

// The result may point into `schema`, which must outlive it. An `additionalProperties` of false is
// no object, so an undeclared name gets the empty schema and its value passes through path
// resolution untouched.
const JsonValue& member_schema(const JsonValue& schema, std::string_view name) {
  if (const JsonValue* properties = schema.find("properties"); properties && properties->is_object())
    if (const JsonValue* member = properties->find(name)) return *member;
  if (const JsonValue* additional = schema.find("additionalProperties"); additional && additional->is_object())
    return *additional;
  return empty_member_schema();
}

const JsonValue& items_schema(const JsonValue& schema) {
  const JsonValue* items = schema.find("items");
  return items ? *items : empty_items_schema();
}

// File inputs go through here, so a path that YAML read as a number or boolean still works as
// text: an unquoted true names the file "true".
std::string value_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.as_bool() ? "true" : "false";
    case JsonKind::Number: return format_number(value.number_as_double());
    case JsonKind::Text: return value.as_text();
    default: return canonical_json(value);
  }
}

std::string file_key(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t segment = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  // The test against `segment` covers a dot in an earlier folder as well as a leading one: "a.b/c"
  // and ".env" stay whole, and so does "x.". In "a.b/report.tar.gz" the last dot is at 14 and the
  // segment starts at 4, which gives "a.b/report.tar".
  if (dot == std::string_view::npos || dot <= segment || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

namespace {
// Guarantees that as_object() can be called on the result, whatever shape the binding returned.
Value as_object_or_empty(Value value) { return value.is_object() ? std::move(value) : Value(ValueObject{}); }

// File path texts of the value made absolute (globs expanded for `files` inputs that allow them).
Result<JsonValue> resolve_file_paths(const InputPathContext& context, const JsonValue& schema, const JsonValue& value) {
  if (auto annotation = file_annotation(schema)) {
    // Null must leave before value_text, which would turn it into a path called "null".
    if (value.is_null()) return value;
    // A single file input never expands patterns: a "*" in its text is an ordinary character of
    // the name.
    if (!annotation->many) return JsonValue(resolve_input_path(context, value_text(value)));
    JsonList out;
    const auto resolve = [&](const JsonValue& item) -> Result<void> {
      const std::string text = value_text(item);
      if (annotation->glob && contains_glob(text)) {
        // The matches go in as expand_glob returns them, without another resolve_input_path, and
        // one item of the input may become several entries of the list.
        ZU_TRY(matches, expand_glob(context, text));
        for (auto& m : matches) out.emplace_back(std::move(m));
      } else {
        out.emplace_back(resolve_input_path(context, text));
      }
      return {};
    };
    if (value.is_list()) {
      for (const auto& item : value.as_list()) ZU_TRY_VOID(resolve(item));
    } else {
      // A lone value counts as a list of one, so "a.csv" for a `files` input becomes a list
      // holding one absolute path.
      ZU_TRY_VOID(resolve(value));
    }
    return JsonValue(std::move(out));
  }
  // The recursion is written out here because a glob can fail: walk_files takes a callback that
  // returns a plain value and could not hand the error up.
  if (value.is_list() && schema_type_is(schema, "array")) {
    JsonList out;
    out.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) {
      ZU_TRY(resolved, resolve_file_paths(context, items_schema(schema), item));
      out.push_back(std::move(resolved));
    }
    return JsonValue(std::move(out));
  }
  if (value.is_object() && schema_type_is(schema, "object")) {
    JsonObject out;
    out.reserve(value.as_object().size());
    for (const auto& [name, member] : value.as_object()) {
      ZU_TRY(resolved, resolve_file_paths(context, member_schema(schema, name), member));
      out.insert_or_assign(name, std::move(resolved));
    }
    return JsonValue(std::move(out));
  }
  return value;
}

// The same for defaults: each text one path, never a pattern.
JsonValue resolve_default_file_paths(const InputPathContext& context, const JsonValue& schema, const JsonValue& value) {
  return walk_files(schema, value, [&](const FileAnnotation& annotation, const JsonValue& v) -> JsonValue {
    if (v.is_null()) return v;
    if (!annotation.many) return resolve_default_path(context, v);
    JsonList out;
    if (v.is_list()) {
      for (const auto& item : v.as_list()) out.push_back(resolve_default_path(context, item));
    } else {
      out.push_back(resolve_default_path(context, v));
    }
    return out;
  });
}

// File path texts replaced by their file names, as validation sees file inputs.
JsonValue file_names_for_validation(const JsonValue& schema, const JsonValue& value) {
  return walk_files(schema, value, [](const FileAnnotation& annotation, const JsonValue& v) -> JsonValue {
    // Keywords such as `pattern` thus test "report.csv" and not "/home/data/report.csv", whose
    // folders depend on where the run happens. Values that are not text stay as they are for
    // validation to judge.
    if (v.is_text()) return file_name_text(v.as_text());
    if (annotation.many && v.is_list()) {
      JsonList out;
      for (const auto& item : v.as_list()) out.push_back(item.is_text() ? JsonValue(file_name_text(item.as_text())) : item);
      return out;
    }
    return v;
  });
}

// One file, read once per path text per call; named by its recorded display name.
Result<FileRef> bind_input_file(FileBindContext& context, const std::string& path, std::string_view kind) {
  if (auto it = context.bound_files.find(path); it != context.bound_files.end()) return it->second;
  // Not every path has a recorded name: resolve_default_path returns an absolute default without
  // recording it, and such a file is shown by its last component.
  auto named = context.display_names.find(path);
  const std::string name = named != context.display_names.end() ? named->second : file_name_text(path);
  ZU_TRY(file, input_file_value(path, name, kind));
  context.bound_files.insert_or_assign(path, file);
  return file;
}

// Expects paths already made absolute by the resolving steps, since the path text is the key into
// both the display names and the files already read. The first file that cannot be bound ends the
// whole binding.
Result<Value> bind_input_value(FileBindContext& context, const JsonValue& schema, const JsonValue& value) {
  if (auto annotation = file_annotation(schema)) {
    if (value.is_null()) return Value(nullptr);
    if (!annotation->many) {
      ZU_TRY(file, bind_input_file(context, value_text(value), annotation->kind));
      return Value(std::move(file));
    }
    ValueList out;
    const auto bind = [&](const JsonValue& item) -> Result<void> {
      ZU_TRY(file, bind_input_file(context, value_text(item), annotation->kind));
      // The key is set on this copy and not on the one kept in bound_files, so a single file input
      // naming the same path does not pick it up.
      file.key = file_key(file.name);
      out.emplace_back(std::move(file));
      return {};
    };
    if (value.is_list()) {
      for (const auto& item : value.as_list()) ZU_TRY_VOID(bind(item));
    } else {
      ZU_TRY_VOID(bind(value));
    }
    return Value(std::move(out));
  }
  if (value.is_list()) {
    // Without an array schema there are no item schemas to follow, so the list is converted as
    // plain data.
    if (!schema_type_is(schema, "array")) return input_value_from_json(value);
    ValueList out;
    out.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) {
      ZU_TRY(bound, bind_input_value(context, items_schema(schema), item));
      out.push_back(std::move(bound));
    }
    return Value(std::move(out));
  }
  if (value.is_object() && schema_type_is(schema, "object")) {
    ValueObject out;
    out.reserve(value.as_object().size());
    for (const auto& [name, member] : value.as_object()) {
      ZU_TRY(bound, bind_input_value(context, member_schema(schema, name), member));
      out.insert_or_assign(name, std::move(bound));
    }
    return Value(std::move(out));
  }
  return input_value_from_json(value);
}
}  // namespace

Result<BoundInputs> bind_input_values(const JsonValue& schema, const std::vector<InputsFile>& inputs_files,
                                      const FlagValues& flags, const fs::path& working_dir) {
  DisplayNameMap display_names;
  JsonObject given;

  for (const InputsFile& file : inputs_files) {
    ZU_TRY(document, read_yaml_file(file.path, file.display));
    if (!document.is_object())
      return fail(ErrorClass::Input,
                  fmt::format("{}: an inputs file maps input names to values", quote_if_needed(file.display)));
    // Paths in an inputs file are relative to that file's folder, for reading and for display
    // alike. With "conf/in.yaml" given in /w, the text "data/a.csv" resolves to /w/conf/data/a.csv
    // and is shown as "conf/data/a.csv".
    const fs::path absolute = make_absolute(file.path);
    const fs::path display(file.display);
    InputPathContext context{absolute.has_parent_path() ? absolute.parent_path() : absolute,
                             display.has_parent_path() ? path_slash_text(display.parent_path()) : std::string(),
                             display_names};
    for (const auto& [name, value] : document.as_object()) {
      if (auto marked = check_reserved_markers(value, "inputs." + name); !marked)
        return fail(ErrorClass::Input, fmt::format("{}: {}", quote_if_needed(file.display), marked.error().message));
      // Resolved before merging, because once the values are in `given` nothing tells which file,
      // and so which folder, they came from.
      ZU_TRY(resolved, resolve_file_paths(context, member_schema(schema, name), value));
      given.insert_or_assign(name, std::move(resolved));
    }
  }

  // Flags are relative to the working directory, and the empty prefix shows their paths as typed.
  // They are merged after the files so that insert_or_assign lets them win.
  const InputPathContext here{make_absolute(working_dir), std::string(), display_names};
  for (const auto& [name, value] : flags) {
    ZU_TRY(resolved, resolve_file_paths(here, member_schema(schema, name), value));
    given.insert_or_assign(name, std::move(resolved));
  }

  const JsonValue* properties = schema.find("properties");
  // Names are checked after the merge, so one refusal lists the unknown names of all sources. The
  // views point at keys of `given`, which must stay in place until the message is built.
  std::vector<std::string_view> unknown;
  for (const auto& [name, value] : given)
    if (!properties || !properties->is_object() || !properties->find(name)) unknown.push_back(name);
  if (!unknown.empty()) {
    // Sorting keeps the message independent of the order of the sources: "b" and "a" give "no
    // input named a, b".
    std::sort(unknown.begin(), unknown.end());
    std::string names;
    for (std::string_view n : unknown) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    return fail(ErrorClass::Input, "no input named " + names);
  }

  const JsonValue given_value(std::move(given));
  // The given values pass through this step as well. Their file paths already start with "/",
  // which resolve_default_path leaves alone, so only relative defaults change.
  const JsonValue values =
      resolve_default_file_paths(here, schema, apply_input_defaults(schema, given_value));
  // Validation sees a copy with bare file names, while `values` keeps the full paths for binding.
  // It comes before any input file is opened, so a refused value costs no reading.
  if (auto text = input_validation_text(schema, input_value_from_json(file_names_for_validation(schema, values))))
    return fail(ErrorClass::Input, std::move(*text));

  // Both bindings share this context: the second one finds the files of the first in bound_files
  // and does not read them again.
  FileBindContext context{display_names, {}};
  ZU_TRY(bound_values, bind_input_value(context, schema, values));
  ZU_TRY(bound_given, bind_input_value(context, schema, given_value));
  Value bound = as_object_or_empty(std::move(bound_values));
  // A declared input that may be left out, and was, is there as null for the workflow to read (an
  // optional reference carries no default of its own into the schema).
  if (properties && properties->is_object()) {
    for (const auto& [name, member] : properties->as_object()) {
      if (bound.as_object().find(name) == bound.as_object().end())
        bound.as_object().insert_or_assign(name, Value(nullptr));
    }
  }
  return BoundInputs{as_object_or_empty(std::move(bound_given)), std::move(bound)};
}

}  // namespace zu::core

/*
 * Lowers one step instance to the params of a `run` request. `hand_values_to_node` picks the body,
 * walks the declared inputs and then the declared params, and last adds paths, identity and
 * limits; the first value that cannot be lowered ends it with an error. One `Staging` serves both
 * walks: inputs and params put their files through its `stage`, and the params walk also collects
 * there the references that its JSON shows only as null.
 */
#include "runtime/executor/node_hand_over.hpp"

#include "core/expr/eval.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/text/text.hpp"
#include "runtime/step_attempt/staged_file.hpp"
#include "runtime/store/read_whole.hpp"

namespace zu::runtime {

namespace {

// The three kinds that count as no value. Inputs leave them out, whereas `hand_param_value` turns
// the same three into a JSON null.
bool absent(const core::Value& value) { return value.is_null() || value.is_missing() || value.is_failed(); }

// Escapes one name for use in a JSON Pointer: `a/b~c` becomes `a~1b~0c`. Left as it is, the slash
// in a key would read as one more level. Going character by character keeps the `~` of a fresh
// escape from being escaped again.
std::string escape_pointer(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

bool utf8(const std::filesystem::path& path) { return core::is_utf8(path.native()); }

// Borrows the store, the file table and the warnings from the caller of `hand_values_to_node`, so
// it must not outlive that call.
struct Staging {
  const Store& store;
  RunFileTable& files;
  LineSink& warnings;
  // A built-in body lays files out (a package holds a JSON result as a file): it gets every file by
  // reference, never its text or parsed JSON in its place.
  bool documents_as_files = false;
  // Keyed by JSON Pointer into the params, such as `/refs/1`; the params hold null at each of
  // these places.
  core::OrderedMap<FileRef> param_files;

  std::expected<FileRef, std::string> stage(const core::FileRef& file) {
    return store_file_with_facts(store, file, &files, warnings);
  }
};

std::expected<std::string, std::string> read_stored_bytes(const Store& store, const core::FileRef& file) {
  auto path = digest_path(store, file.digest);
  if (!path) return std::unexpected(file.name + ": " + path.error().message());
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::unexpected("cannot read " + file.name + " from the store: " + core::io_error_text(bytes.error()));
  return std::move(*bytes);
}

// A file in a setting takes one of three forms. Text becomes a JSON string, a JSON document
// becomes its parsed value, and everything else, like every file of a built-in body, becomes a
// reference listed under `pointer`. Content already loaded on the file is used first, which spares
// reading it from the store.
std::expected<core::JsonValue, std::string> hand_param_file(Staging& staging, const core::FileRef& file,
                                                            const std::string& pointer) {
  if (!staging.documents_as_files && core::is_text_kind(file.kind)) {
    if (const auto* text = std::get_if<std::string>(&file.content)) return core::JsonValue(*text);
    auto bytes = read_stored_bytes(staging.store, file);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto text = core::text_from_bytes(*bytes, file.name);
    if (!text) return std::unexpected(std::move(text).error());
    return core::JsonValue(std::move(*text));
  }
  if (!staging.documents_as_files && core::is_json_kind(file.kind)) {
    if (const auto* json = std::get_if<core::JsonValue>(&file.content)) return *json;
    auto bytes = read_stored_bytes(staging.store, file);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto text = core::text_from_bytes(*bytes, file.name);
    if (!text) return std::unexpected(std::move(text).error());
    // A stored document that does not parse refuses the hand-over, with the file's name put before
    // the parser's message.
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected(file.name + ": " + parsed.error().message);
    return std::move(*parsed);
  }
  auto staged = staging.stage(file);
  if (!staged) return std::unexpected(std::move(staged).error());
  staging.param_files[pointer] = std::move(*staged);
  // The null only holds the place. It looks like a setting that is really null, and the entry in
  // `param_files` under the same pointer is what tells the two apart.
  return core::JsonValue(nullptr);
}

// Walks a value depth first. `pointer` grows by one step at each level, while `name` stays that of
// the whole setting, for the error text. With the setting `style` holding the object member `a/b`,
// a list whose second item is an image, that image is listed under `/style/a~1b/1`.
std::expected<core::JsonValue, std::string> hand_param_value(const std::string& name, const core::Value& value,
                                                             const std::string& pointer, Staging& staging) {
  switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Missing:
    case core::ValueKind::Failed:
      return core::JsonValue(nullptr);
    case core::ValueKind::Bool:
      return core::JsonValue(value.as_bool());
    case core::ValueKind::Text:
      return core::JsonValue(value.as_text());
    case core::ValueKind::Number: {
      // The conversion can fail, as JSON has no form for NaN or infinity; the whole setting is
      // then refused.
      auto number = core::number_from_f64(value.as_number());
      if (!number) return std::unexpected(number.error().message);
      return std::move(*number);
    }
    case core::ValueKind::List: {
      core::JsonList out;
      const auto& items = value.as_list();
      out.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = hand_param_value(name, items[i], pointer + "/" + std::to_string(i), staging);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return core::JsonValue(std::move(out));
    }
    case core::ValueKind::Object: {
      core::JsonObject out;
      for (const auto& [key, member] : value.as_object()) {
        auto item = hand_param_value(name, member, pointer + "/" + escape_pointer(key), staging);
        if (!item) return item;
        out[key] = std::move(*item);
      }
      return core::JsonValue(std::move(out));
    }
    // A collection is lowered to an object, so a file in it is pointed at by its entry's key and
    // not by its position.
    case core::ValueKind::Collection: {
      core::JsonObject out;
      for (const auto& entry : value.as_collection().entries) {
        auto item = hand_param_value(name, entry.value, pointer + "/" + escape_pointer(entry.key), staging);
        if (!item) return item;
        out[entry.key] = std::move(*item);
      }
      return core::JsonValue(std::move(out));
    }
    case core::ValueKind::File:
      return hand_param_file(staging, value.as_file(), pointer);
    default:
      return std::unexpected("setting " + name + " holds " + std::string(core::kind_word(value)) +
                             ", which a body cannot be given");
  }
}

// The port's declared shape decides how the value is read: a list port also takes a lone file or a
// collection, and a keyed port also takes a plain list or an object. The value's own kind only
// decides whether it fits.
std::expected<StagedInput, std::string> hand_input(const std::string& port, const core::PortType& type,
                                                   const core::Value& value, Staging& staging) {
  auto stage = [&](const core::FileRef& file) { return staging.stage(file); };
  // The result has two layers: an error refuses the whole input, while an empty optional marks an
  // absent item that the caller drops. `index` serves only the message, as in `input refs[2] is
  // ..., not a file`.
  auto element = [&](const core::Value& item, const std::string& index) -> std::expected<std::optional<FileRef>, std::string> {
    if (absent(item)) return std::optional<FileRef>();
    if (!item.is_file())
      return std::unexpected("input " + port + "[" + index + "] is " + std::string(core::kind_word(item)) + ", not a file");
    auto staged = stage(item.as_file());
    if (!staged) return std::unexpected(std::move(staged).error());
    return std::optional<FileRef>(std::move(*staged));
  };
  switch (type.shape) {
    case core::PortShape::Single: {
      if (!value.is_file())
        return std::unexpected("input " + port + " takes one file, not " + std::string(core::kind_word(value)));
      auto staged = stage(value.as_file());
      if (!staged) return std::unexpected(std::move(staged).error());
      return StagedInput(std::move(*staged));
    }
    case core::PortShape::List: {
      // These pointers lead into `value`, which the caller keeps alive throughout, so nothing is
      // copied before staging.
      std::vector<const core::Value*> items;
      if (value.is_list()) {
        for (const auto& item : value.as_list()) items.push_back(&item);
      } else if (value.is_file()) {
        // A lone file counts as a list of one.
        items.push_back(&value);
      } else if (value.is_collection()) {
        for (const auto& entry : value.as_collection().entries) items.push_back(&entry.value);
      } else {
        return std::unexpected("input " + port + " takes a list of files, not " + std::string(core::kind_word(value)));
      }
      StagedList list;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The index is the position in the value as given, not in the staged list. From a file, a
        // null and a file, two are staged, and a fault in the third would be reported as `[2]`.
        auto one = element(*items[i], std::to_string(i));
        if (!one) return std::unexpected(std::move(one).error());
        if (*one) list.list.push_back(std::move(**one));
      }
      return StagedInput(std::move(list));
    }
    case core::PortShape::Keyed: {
      std::vector<std::tuple<std::string, const core::Value*, std::string>> pairs;  // key, value, index label
      if (value.is_list()) {
        const auto& items = value.as_list();
        for (std::size_t i = 0; i < items.size(); ++i) {
          std::string key;
          // A file in a plain list is keyed by its own key, or by its stem when it has none. An
          // item that is not a file keeps an empty key, which goes no further: `element` below
          // finds the item absent, and it is dropped, or refuses it.
          if (items[i].is_file()) key = items[i].as_file().key ? *items[i].as_file().key : core::file_stem(items[i].as_file());
          pairs.emplace_back(std::move(key), &items[i], std::to_string(i));
        }
      } else if (value.is_object()) {
        for (const auto& [key, member] : value.as_object()) pairs.emplace_back(key, &member, key);
      } else if (value.is_collection()) {
        for (const auto& entry : value.as_collection().entries) pairs.emplace_back(entry.key, &entry.value, entry.key);
      } else {
        return std::unexpected("input " + port + " takes a keyed collection of files, not " +
                               std::string(core::kind_word(value)));
      }
      StagedCollection collection;
      for (auto& [key, item, label] : pairs) {
        auto one = element(*item, label);
        if (!one) return std::unexpected(std::move(one).error());
        if (*one) collection.collection.emplace_back(std::move(key), std::move(**one));
      }
      return StagedInput(std::move(collection));
    }
  }
  return std::unexpected("input " + port + " has a shape ZU does not know");
}

}  // namespace

std::expected<RunParams, std::string> hand_values_to_node(const InstanceContext& context, const std::string& run_id,
                                                          const std::filesystem::path& work_dir, const Store& store,
                                                          RunFileTable& files, LineSink& warnings) {
  RunParams params;
  // The body is settled first, so an instance that no node host can run is refused before any file
  // is staged.
  if (const auto* project = std::get_if<StepBody::Project>(&context.body.v))
    params.body = ModuleBody{project->module, project->attribute};
  else if (const auto* builtin = std::get_if<StepBody::Builtin>(&context.body.v))
    params.body = BuiltinBody{builtin->uses};
  else
    return std::unexpected(context.uses + " has no body a node host runs");
  const core::NodeSpec& spec = *context.node_type;
  Staging staging{store, files, warnings, std::holds_alternative<StepBody::Builtin>(context.body.v), {}};
  // The loop follows the ports the node type declares, so a value in `with` under another name is
  // not picked up here. An absent input is left out of the request, not sent as null.
  for (const auto& [port, type] : spec.inputs) {
    auto found = context.with.find(port);
    if (found == context.with.end() || absent(found->second)) continue;
    auto input = hand_input(port, type, found->second, staging);
    if (!input) return std::unexpected(std::move(input).error());
    params.inputs.insert({port, std::move(*input)});
  }
  for (const auto& [name, schema] : spec.params) {
    auto found = context.with.find(name);
    // Only a setting missing from `with` is left out; one that is there but null, missing or
    // failed is sent as null.
    if (found == context.with.end()) continue;
    auto value = hand_param_value(name, found->second, std::string(1, '/').append(escape_pointer(name)), staging);
    if (!value) return std::unexpected(std::move(value).error());
    params.params[name] = std::move(*value);
  }
  // Taken only after the last setting, since each call to `hand_param_value` may add to the map.
  params.param_files = std::move(staging.param_files);
  if (!utf8(work_dir)) return std::unexpected("the run's work dir is not at a UTF-8 path, which a node host cannot be handed");
  params.work_dir = work_dir.string();
  for (const auto& [resource, path] : context.resources) {
    if (!utf8(path))
      return std::unexpected("the resource " + resource + " is not at a UTF-8 path, which a node host cannot be handed");
    params.resources.insert({resource, path.string()});
  }
  for (const auto& [tool, program] : context.tools) {
    if (program && !utf8(*program))
      return std::unexpected("the tool " + tool + " is not at a UTF-8 path, which a node host cannot be handed");
    // A tool without a program is still listed, with no path, so the node can tell it from a tool
    // that was not declared.
    params.tools.insert({tool, program ? std::optional<std::string>(program->string()) : std::nullopt});
  }
  params.run_id = run_id;
  params.instance = RunInstance{context.id, context.path, context.step, context.key, context.take};
  params.type = context.type_identity;
  for (const auto& [capability, bound] : context.declared_calls) params.calls.insert({capability, bound});
  params.timeout_s = context.timeout_s;
  return params;
}

}  // namespace zu::runtime

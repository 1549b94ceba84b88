/*
 * Runs a paid built-in step as one call and maps the answer back. run_capability_node first gets
 * the files in the with-values into the store and the run's file table, then
 * capability_request_from_values builds the request, then the caller is awaited, and last the
 * answer's files and data become outputs and facts. Files come first because the request may name
 * them by digest alone, and JSON and text content is read from the store when it can be. Params
 * and inputs convert by separate recursions: one keeps nulls and plain values, the other drops
 * nulls and refuses plain values.
 */
#include "runtime/executor/capability_node.hpp"

#include "core/expr/eval.hpp"
#include "core/media/media.hpp"
#include "core/text/text.hpp"
#include "runtime/store/read_whole.hpp"
#include "runtime/store/step_output.hpp"

namespace zu::runtime {

namespace {
core::JsonValue file_marker_value(const std::string& digest);


// Extends the path used in error messages, for list positions and member names alike: item 0 of
// refs is refs[0], and its member mask is refs[0][mask].
std::string item_path(const std::string& path, std::string_view item) {
  std::string out = path;
  out += '[';
  out += item;
  out += ']';
  return out;
}

// The bytes of a JSON or text file: the store's copy, else its local copy.
std::expected<std::string, std::string> file_bytes(const core::FileRef& file, const Store& store) {
  // A stored copy that cannot be read is not an error here; it falls through to the local copy,
  // and only that read's failure is reported.
  if (auto stored = digest_path(store, file.digest)) {
    if (auto bytes = read_whole_file(*stored)) return std::move(*bytes);
  }
  return core::read_file_value(file);
}

// Sends a file param as its content where it can. Content already loaded on the ref wins and
// touches no disk; otherwise only JSON and text kinds are read, and other kinds go as a digest
// marker. Bytes must decode as text before a JSON kind is parsed, so bad text and bad JSON give
// separate messages.
std::expected<core::JsonValue, std::string> param_file(const core::FileRef& file, const Store& store) {
  if (const auto* json = std::get_if<core::JsonValue>(&file.content)) return *json;
  if (const auto* text = std::get_if<std::string>(&file.content)) return core::JsonValue(*text);
  const bool json_kind = core::is_json_kind(file.kind);
  if (!json_kind && !core::is_text_kind(file.kind)) return file_marker_value(file.digest);
  auto bytes = file_bytes(file, store);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto text = core::text_from_bytes(*bytes, file.name);
  if (!text) return std::unexpected(std::move(text).error());
  if (!json_kind) return core::JsonValue(std::move(*text));
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(file.name + " is not JSON: " + parsed.error().message);
  return std::move(*parsed);
}

bool declares_param(const core::NodeSpec& spec, const std::string& name) { return spec.params.count(name) != 0; }
bool declares_input(const core::NodeSpec& spec, const std::string& name) { return spec.inputs.count(name) != 0; }

// A value written out as JSON: nothing in it is a file, a collection or a value still to come.
bool plain_json_value(const core::Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Bool:
    case core::ValueKind::Number:
    case core::ValueKind::Text:
      return true;
    case core::ValueKind::List:
      for (const auto& item : value.as_list())
        if (!plain_json_value(item)) return false;
      return true;
    case core::ValueKind::Object:
      for (const auto& [name, member] : value.as_object())
        if (!plain_json_value(member)) return false;
      return true;
    default:
      return false;
  }
}

// A JSON port given an object written out in the workflow, such as a structured call's schema, which its
// capability takes inline as well as in a file.
bool inline_json_input(const core::NodeSpec& spec, const std::string& name, const core::Value& value) {
  auto port = spec.inputs.find(name);
  return port != spec.inputs.end() && port->second.shape == core::PortShape::Single &&
         core::is_json_kind(port->second.kind) && value.is_object() && plain_json_value(value);
}

CallFailure internal_coded(std::string message) {
  return CallFailure::coded(rpc_error_new(ErrorCode::internal, std::move(message)));
}


// {"file": digest}.
core::JsonValue file_marker_value(const std::string& digest) {
  core::JsonObject marker;
  marker.insert({"file", core::JsonValue(digest)});
  return core::JsonValue(std::move(marker));
}

// Converts a param depth first and stops at the first value that cannot be sent, whose path is in
// the message. Null and missing both become JSON null and keep their place, so [1, null, 2] stays
// three items long.
std::expected<core::JsonValue, std::string> param_value_to_request(const core::Value& value, const std::string& path,
                                                                   const Store& store) {
  switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Missing:
      return core::JsonValue(nullptr);
    case core::ValueKind::Bool:
    case core::ValueKind::Number:
    case core::ValueKind::Text:
      return core::value_to_json_plain(value);
    case core::ValueKind::List: {
      core::JsonList out;
      const auto& items = value.as_list();
      out.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = param_value_to_request(items[i], item_path(path, std::to_string(i)), store);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return core::JsonValue(std::move(out));
    }
    case core::ValueKind::Object: {
      core::JsonObject out;
      for (const auto& [name, member] : value.as_object()) {
        auto item = param_value_to_request(member, item_path(path, name), store);
        if (!item) return item;
        out[name] = std::move(*item);
      }
      return core::JsonValue(std::move(out));
    }
    // A collection is sent as an object under its entry keys, so the entries' other details do not
    // reach the request.
    case core::ValueKind::Collection: {
      core::JsonObject out;
      for (const auto& entry : value.as_collection().entries) {
        auto item = param_value_to_request(entry.value, item_path(path, entry.key), store);
        if (!item) return item;
        out[entry.key] = std::move(*item);
      }
      return core::JsonValue(std::move(out));
    }
    case core::ValueKind::File:
      return param_file(value.as_file(), store);
    default:
      return std::unexpected(path + " holds " + std::string(core::kind_word(value)) + ", which a paid call cannot send");
  }
}

// None when the value is left out of the request (null, missing).
std::expected<std::optional<core::JsonValue>, std::string> input_value_to_request(const core::Value& value,
                                                                                  const std::string& path) {
  // Inputs carry files, so a number, bool or text is refused even deep inside a list. Lists close
  // up over what is left out: [file, null, file] becomes two markers. A list holding only nulls
  // still yields an empty list, not none, so its port stays in the request.
  switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Missing:
      return std::optional<core::JsonValue>();
    case core::ValueKind::File:
      return std::optional<core::JsonValue>(file_marker_value(value.as_file().digest));
    case core::ValueKind::List: {
      core::JsonList out;
      const auto& items = value.as_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = input_value_to_request(items[i], item_path(path, std::to_string(i)));
        // The outer result is the error check and the inner optional is the left-out check; both
        // must be passed before the double dereference below.
        if (!item) return item;
        if (*item) out.push_back(std::move(**item));
      }
      return std::optional<core::JsonValue>(core::JsonValue(std::move(out)));
    }
    case core::ValueKind::Object: {
      core::JsonObject out;
      for (const auto& [name, member] : value.as_object()) {
        auto item = input_value_to_request(member, item_path(path, name));
        if (!item) return item;
        if (*item) out[name] = std::move(**item);
      }
      return std::optional<core::JsonValue>(core::JsonValue(std::move(out)));
    }
    case core::ValueKind::Collection: {
      core::JsonObject out;
      for (const auto& entry : value.as_collection().entries) {
        auto item = input_value_to_request(entry.value, item_path(path, entry.key));
        if (!item) return item;
        if (*item) out[entry.key] = std::move(**item);
      }
      return std::optional<core::JsonValue>(core::JsonValue(std::move(out)));
    }
    default:
      return std::unexpected("input " + path + " holds " + std::string(core::kind_word(value)) + ", not a file");
  }
}
}  // namespace

std::expected<core::JsonObject, std::string> capability_request_from_values(const InstanceContext& context,
                                                                            const Store& store) {
  core::JsonObject request;
  // Without a node type there are no declarations to match names against, so the request is empty
  // rather than an error.
  if (!context.node_type) return request;
  const core::NodeSpec& spec = *context.node_type;
  for (const auto& [name, value] : context.with) {
    // Names the type does not declare as params are skipped silently here; the ones declared as
    // inputs are picked up by the second loop.
    if (name == "vars" || !declares_param(spec, name)) continue;
    auto sent = param_value_to_request(value, name, store);
    if (!sent) return std::unexpected(std::move(sent).error());
    request[name] = std::move(*sent);
  }
  for (const auto& [name, value] : context.with) {
    // Runs after the params, so a name declared as both ends up with its input form, unless the
    // input is null or missing, in which case the param form stays.
    if (!declares_input(spec, name)) continue;
    // Tested before the general conversion, which would refuse the text and numbers inside an
    // inline object.
    if (inline_json_input(spec, name, value)) {
      request[name] = core::value_to_json_plain(value);
      continue;
    }
    auto sent = input_value_to_request(value, name);
    if (!sent) return std::unexpected(std::move(sent).error());
    if (*sent) request[name] = std::move(**sent);
  }
  return request;
}

boost::asio::awaitable<std::expected<CapabilityNodeAnswer, CallFailure>> run_capability_node(
    std::shared_ptr<CapabilityCaller> caller, std::shared_ptr<const CallServices> services,
    std::shared_ptr<const InstanceContext> context, std::shared_ptr<RunFileTable> files,
    std::shared_ptr<StepCallTally> tally, StopSignal stop) {
  // Checked before any file is placed or call made, so a step of another body type costs nothing
  // and gets an internal error.
  const auto* body = std::get_if<StepBody::Capability>(&context->body.v);
  if (!body) co_return std::unexpected(internal_coded(context->uses + " is not a paid built-in"));
  const Store& store = services->store();
  for (const auto& [name, value] : context->with) {
    // Covers the files of every with-value, declared or not. A file the store already has under
    // the same digest and size is registered as it is; otherwise it is placed first and the ref
    // that comes back is registered, so the table describes the placed copy.
    for (const core::FileRef* file : value_files(value)) {
      if (has_stored_file(store, file->digest, file->size)) {
        files->insert_file_ref(*file);
        continue;
      }
      auto placed = place_input_file(store, *file);
      if (!placed) co_return std::unexpected(internal_coded(placed.error().message()));
      files->insert_file_ref(std::move(*placed));
    }
  }
  auto request = capability_request_from_values(*context, store);
  // A value that cannot be sent is reported as invalid params, unlike the placement failures
  // above, which are internal. Both return before the paid call.
  if (!request)
    co_return std::unexpected(
        CallFailure::coded(rpc_error_new(ErrorCode::invalid_params, std::move(request).error())));
  auto call_context = std::make_shared<StepCallContext>(call_context_for_instance(*context, std::move(stop)));
  // Whatever calls the instance declared are replaced by exactly one call of this node's own
  // capability, so the context allows for the single call made below and no other.
  call_context->declared_calls.clear();
  call_context->declared_calls.insert({body->capability, 1});
  auto made = caller->call(core::JsonValue(std::move(*request)), services, call_context, tally, files,
                           body->capability);
  CallOutcome outcome = co_await std::move(made);
  // A failed call is passed on unchanged; nothing is mapped from it.
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  CapabilityCallResult& answer = *outcome;

  CapabilityNodeAnswer result;
  const core::NodeSpec& spec = *context->node_type;
  // Fills each port from the answer file of the same name, else from the first file whose kind is
  // in the port's family. Nothing marks a file as used, so with one answer file and two ports of
  // its family, both ports get that file.
  for (const auto& [port, type] : spec.outputs) {
    const core::FileRef* file = nullptr;
    if (auto named = answer.files.find(port); named != answer.files.end()) {
      file = &named->second;
    } else {
      const std::string_view family = core::port_family(type.kind);
      for (const auto& [name, candidate] : answer.files) {
        if (core::port_family(candidate.kind) == family) {
          file = &candidate;
          break;
        }
      }
    }
    // A port with no matching file is left out of the outputs without an error; a json port gets
    // another chance further down.
    if (!file) continue;
    // The entry keeps the answer file's own kind, not the port's, and is named by step and port:
    // path build and port cover give build/cover.
    FileEntry entry{file->digest, file->kind, context->path + "/" + port, std::nullopt, file->size};
    auto described = describe_stored_file(store, entry);
    if (!described) co_return std::unexpected(CallFailure::internal(described.error().message()));
    result.outputs.insert({port, core::Value(std::move(*described))});
  }
  // Facts are taken only from object data. The verdict goes in first, so a verdict inside the
  // facts object replaces it. A verdict that is not text, or facts that are not an object, are
  // ignored.
  if (answer.data.is_object()) {
    const core::JsonObject& data = answer.data.as_object();
    if (auto verdict = data.find("verdict"); verdict != data.end() && verdict->second.is_text())
      result.facts["verdict"] = verdict->second;
    if (auto facts = data.find("facts"); facts != data.end() && facts->second.is_object()) {
      for (const auto& [name, value] : facts->second.as_object()) {
        // The cost figure in the answer is kept out of the step's facts.
        if (name == "cost_usd") continue;
        result.facts[name] = value;
      }
    }
  }
  // Only for a declared json port that no answer file filled. The document is the data's json
  // member if there is one, else the whole data: {"json": {"a": 1}, "verdict": "ok"} stores {"a":
  // 1}, while [1, 2] is stored whole.
  if (spec.outputs.count("json") != 0 && result.outputs.count("json") == 0) {
    const core::JsonValue* document = &answer.data;
    if (answer.data.is_object()) {
      if (auto json = answer.data.as_object().find("json"); json != answer.data.as_object().end())
        document = &json->second;
    }
    auto stored = store_bytes(store, core::pretty_json(*document));
    if (!stored) co_return std::unexpected(CallFailure::internal(stored.error().message()));
    FileEntry entry{stored->digest, "json", context->path + "/json", std::nullopt, stored->size};
    auto described = describe_stored_file(store, entry);
    if (!described) co_return std::unexpected(CallFailure::internal(described.error().message()));
    result.outputs.insert({"json", core::Value(std::move(*described))});
  }
  co_return result;
}

}  // namespace zu::runtime

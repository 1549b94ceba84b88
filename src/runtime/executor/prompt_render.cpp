/*
 * Answers a node's request to render one of its declared resources as a template. The request is
 * decoded, its path is looked up among the context's resources, and each variable it sent is
 * checked against the session's file table before being turned into an engine value. The step's
 * own param values go into the same scope beside those variables, and the rendered text comes back
 * as the answer's `text` member. Each way of failing ends the request early with its own error
 * code.
 */
#include "runtime/executor/prompt_render.hpp"

#include <algorithm>

#include "core/expr/template.hpp"
#include "core/media/media.hpp"
#include "core/text/text.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/calls/request_files.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/node_requests.hpp"
#include "runtime/store/read_whole.hpp"

namespace zu::runtime {

namespace {

std::unexpected<RpcError> refuse_render(ErrorCode code, std::string message) {
  return std::unexpected(rpc_error_new(code, std::move(message)));
}

// The content of a JSON or text file, from its local copy or else its stored one; none when neither
// reads as its kind.
void load_content(core::FileRef& file, const Store& store) {
  // A failed read of the local copy is not final: `bytes` stays empty and the stored copy is tried
  // by digest.
  std::optional<std::string> bytes;
  if (file.path) {
    if (auto read = core::read_file_value(file)) bytes = std::move(*read);
  }
  if (!bytes) {
    auto stored = digest_path(store, file.digest);
    if (!stored) return;
    auto read = read_whole_file(*stored);
    if (!read) return;
    bytes = std::move(*read);
  }
  // Bytes that are not text leave `content` unset. The caller still returns the file value, so an
  // unreadable file costs its content and not the whole render.
  auto text = core::text_from_bytes(*bytes, file.name);
  if (!text) return;
  if (core::is_json_kind(file.kind)) {
    // JSON that does not parse leaves `content` unset too; it does not fall back to the raw text.
    auto parsed = core::parse_json(*text);
    if (parsed) file.content = std::move(*parsed);
  } else {
    file.content = std::move(*text);
  }
}

// Lists and objects member by member; a file value the table holds becomes a copy of its entry, its
// content loaded for JSON and text kinds when it can be; the rest by value_from_json.
core::Value node_json_to_value(const core::JsonValue& value, const RunFileTable& files, const Store& store) {
  if (value.is_list()) {
    core::ValueList list;
    list.reserve(value.as_list().size());
    for (const core::JsonValue& item : value.as_list()) list.push_back(node_json_to_value(item, files, store));
    return core::Value(std::move(list));
  }
  if (value.is_object()) {
    const core::JsonObject& object = value.as_object();
    // Only an object whose single member is `file`, holding digest text, is taken as a file. With
    // a second member beside it, such as `kind`, it is converted as an ordinary object.
    if (object.size() == 1 && object.begin()->first == "file" && object.begin()->second.is_text() &&
        core::is_digest(object.begin()->second.as_text())) {
      if (auto held = files.lookup_run_file(object.begin()->second.as_text())) {
        // Content already present in the entry is kept, so the file is not read again for it.
        if (std::holds_alternative<std::monostate>(held->content) &&
            (core::is_json_kind(held->kind) || core::is_text_kind(held->kind)))
          load_content(*held, store);
        return core::Value(std::move(*held));
      }
    }
    core::ValueObject members;
    for (const auto& [name, member] : object) members.insert_or_assign(name, node_json_to_value(member, files, store));
    return core::Value(std::move(members));
  }
  return core::value_from_json(value);
}

}  // namespace

HostAnswer serve_prompt_render(HostSession& session, core::JsonValue params) {
  auto read = prompt_render_params_from_value(std::move(params));
  if (!read)
    return refuse_render(ErrorCode::invalid_params, "prompt.render: " + humanize_json_error(read.error()));
  const InstanceContext& context = *session.context();
  // The node's path serves as a key and must match a declared one exactly; the template rendered
  // is the entry found under it.
  auto declared = context.resources.find(read->path);
  if (declared == context.resources.end())
    return refuse_render(ErrorCode::undeclared_resource,
                         read->path + " is not one of " +
                             (context.node_type ? context.node_type->name : context.uses) +
                             "'s declared resources");
  const Store& store = session.services()->store();
  core::ValueObject variables;
  for (auto& [name, value] : read->variables) {
    // This must come before the conversion: node_json_to_value reports no error for a digest the
    // table lacks, it just builds a plain object from it.
    auto files = collect_request_files(value, *session.files(), "variables." + name);
    if (!files)
      return refuse_render(files.error().kind == RequestFilesFailure::Kind::UnknownFile
                               ? ErrorCode::unknown_file
                               : ErrorCode::invalid_params,
                           std::move(files.error().message));
    variables.insert_or_assign(name, node_json_to_value(value, *session.files(), store));
  }
  core::ValueObject param_values;
  // `with` may hold names that are not params of the type, and those are left out. Without a node
  // type the scope gets no param values.
  if (context.node_type)
    for (const auto& [name, value] : context.with)
      if (context.node_type->params.contains(name)) param_values.insert_or_assign(name, value);
  core::RunPromptScope scope(std::move(variables), std::move(param_values));
  auto rendered = core::render_prompt_file(declared->second, read->path, scope);
  // A template that cannot be read is reported as internal; a failure at any other stage is
  // reported as an expression error.
  if (!rendered)
    return refuse_render(rendered.error().stage == core::PromptRenderError::Stage::Read
                             ? ErrorCode::internal
                             : ErrorCode::expression_error,
                         std::move(rendered.error().message));
  core::JsonObject answer;
  answer.insert_or_assign("text", std::move(*rendered));
  return core::JsonValue(std::move(answer));
}

}  // namespace zu::runtime

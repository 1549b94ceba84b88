// A node step's `with:` bound for one take: each value evaluated, project paths read as files where the
// type asks for them, defaults filled in, template params rendered, then routes and `needs:`.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/expr/eval.hpp"
#include "core/expr/template.hpp"
#include "core/jsonschema/json_schema.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

bool is_relative_project_path(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  return (text.size() > 1 && text.starts_with("./")) || (text.size() > 2 && text.starts_with("../"));
}

bool is_template_param(const JsonValue& schema) {
  const JsonValue* flag = schema.find("x-zu-template");
  return flag && flag->is_bool() && flag->as_bool();
}

bool is_optional_param(const JsonValue& schema) {
  const JsonValue* flag = schema.find("x-zu-optional");
  return flag && flag->is_bool() && flag->as_bool();
}

// What `vars` a template param's prompt sees: the step's `vars`, or nothing when it is not truthy.
Value prompt_vars(const ValueObject& with) {
  auto it = with.find("vars");
  if (it == with.end()) return Value(ValueObject{});
  const Value& v = it->second;
  const bool empty = v.is_null() || v.is_missing() || (v.is_bool() && !v.as_bool()) ||
                     (v.is_number() && v.as_number() == 0.0) || (v.is_text() && v.as_text().empty()) ||
                     (v.is_list() && v.as_list().empty()) || (v.is_object() && v.as_object().empty());
  return empty ? Value(ValueObject{}) : v;
}

// A value written out in the workflow, with no expression anywhere in it.
bool is_literal(const JsonValue& written) {
  if (written.is_text()) return written.as_text().find("${{") == std::string::npos;
  if (written.is_list()) return std::ranges::all_of(written.as_list(), is_literal);
  if (written.is_object()) {
    for (const auto& [key, member] : written.as_object())
      if (!is_literal(member)) return false;
  }
  return true;
}

std::string setting_path(const std::string& name, const JsonPath& path) {
  std::string out = name;
  for (const PathSegment& segment : path) {
    if (segment.is_index) {
      out += "[" + std::to_string(segment.index) + "]";
    } else {
      out += "." + segment.name;
    }
  }
  return out;
}

// Known plain data all through, as a node would be handed it: nothing pending, failed, missing, no
// file, collection or step.
bool plain_setting(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Bool:
    case ValueKind::Number:
    case ValueKind::Text: return true;
    case ValueKind::List: return std::ranges::all_of(value.as_list(), plain_setting);
    case ValueKind::Object:
      for (const auto& [key, member] : value.as_object())
        if (!plain_setting(member)) return false;
      return true;
    default: return false;
  }
}

// A value the plan already knows is not a file: the run could never hand it to a file port.
bool known_non_file(const Value& value) { return value.is_text() || value.is_number() || value.is_bool(); }

// What the node host would refuse of a file port's value, found while planning: a text, a number or a
// truth value where a file goes, or a whole known list or object given to a port of one file. Values
// the run makes are left to it.
// Only media ports: a text or JSON port, or a plain file port, may be given inline values by a built-in.
std::optional<std::string> file_port_refusal(const std::string& port, const PortType& type, const Value& value) {
  const std::string_view family = std::string_view(type.kind).substr(0, type.kind.find('/'));
  if (family != "image" && family != "audio" && family != "video") return std::nullopt;
  const std::string kind(kind_word(value));
  switch (type.shape) {
    case PortShape::Single:
      if (known_non_file(value) || ((value.is_list() || value.is_object()) && !value_has_pending_or_step(value)))
        return "input " + port + " takes one file, not " + kind;
      return std::nullopt;
    case PortShape::List:
      if (known_non_file(value)) return "input " + port + " takes a list of files, not " + kind;
      if (value.is_list()) {
        const auto& items = value.as_list();
        for (std::size_t i = 0; i < items.size(); ++i)
          if (known_non_file(items[i]))
            return "input " + port + "[" + std::to_string(i) + "] is " + std::string(kind_word(items[i])) +
                   ", not a file";
      }
      return std::nullopt;
    case PortShape::Keyed:
      if (known_non_file(value)) return "input " + port + " takes a keyed collection of files, not " + kind;
      if (value.is_object()) {
        for (const auto& [key, member] : value.as_object())
          if (known_non_file(member))
            return "input " + port + "[" + key + "] is " + std::string(kind_word(member)) + ", not a file";
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

WithBinding Expansion::bind_with(const StepBuild& build, std::size_t frame, const NodeType& type) {
  WithBinding binding;
  // Room for the written values and the defaults that complete them, made once: every instance of a
  // large repeat keeps its own map.
  std::size_t defaults = 0;
  for (const auto& [param, schema] : type.spec->params) {
    if (!build.step->with.contains(param) && schema.find("default")) ++defaults;
  }
  binding.with.reserve(build.step->with.size() + defaults);
  for (const auto& [name, written] : build.step->with) {
    bind_with_entry(frame, build.declared_path, type, name, written, binding);
    // The room the next entries have is what this one left.
    if (auto it = binding.with.find(name); it != binding.with.end()) binding_bytes_ += name.size() + value_bytes(it->second);
  }
  complete_params(frame, build.declared_path, type, binding);
  bind_routes(build, type, binding);
  bind_needs(build, frame, binding);
  return binding;
}

void Expansion::bind_with_entry(std::size_t frame, std::string_view path, const NodeType& type,
                                const std::string& name, const JsonValue& written, WithBinding& binding) {
  const NodeSpec& spec = *type.spec;
  const std::string where = fmt::format("{}.with.{}", path, name);
  if (!spec.inputs.contains(name) && !spec.params.contains(name)) {
    record_problem(where, fmt::format("{} has no input or setting {}", spec.name, quote(name)));
    return;
  }
  const bool candidates = is_select_type(type) && name == "first_of";
  const bool saved = select_candidates_;
  if (candidates) select_candidates_ = true;
  push_collecting_record(name);
  PendingSet results_read;
  Value value = eval_recorded(frame, written, where, results_read);
  ReadRecord recorded = pop_record();
  select_candidates_ = saved;
  binding.bindings.merge(recorded.bindings);
  binding.interface_bindings.merge(recorded.interface_bindings);
  convert_with_value(type, name, where, std::move(value), candidates, binding);
  // What a known result holds is the run's to judge, as it was when the result was made.
  if (auto port = spec.inputs.find(name); port != spec.inputs.end() && results_read.empty()) {
    if (auto refusal = file_port_refusal(name, port->second, binding.with.at(name)))
      record_problem(where, std::move(*refusal));
  }
  // A paid call carries a collection by its keys, which no capability's list of files takes.
  if (auto port = spec.inputs.find(name); port != spec.inputs.end() && type.body == BodyKind::Capability &&
                                          port->second.shape == PortShape::List && binding.with.at(name).is_collection())
    record_problem(where, "input " + name + " takes a list of files, not a collection");
  binding.result_reads.merge(results_read);
  if (auto param = spec.params.find(name); param != spec.params.end()) {
    // A value computed, from inputs or from what a run produced, is held to the same declaration as
    // one written out, once it is known: a node must never be handed more than its plan priced.
    if (is_literal(written)) {
      if (auto refusal = setting_refusal(name, param->second, written)) record_problem(where, std::move(*refusal));
    } else if (const Value& known = binding.with.at(name); plain_setting(known)) {
      if (auto refusal = setting_refusal(name, param->second, value_to_json(known, false)))
        record_problem(where, std::move(*refusal));
    }
  }
}

std::optional<std::string> Expansion::setting_refusal(const std::string& name, const JsonValue& schema,
                                                      const JsonValue& written) {
  // An optional setting written as null is left unset, as if it were not written.
  if (written.is_null() && is_optional_param(schema)) return std::nullopt;
  auto [it, fresh] = setting_schemas_.try_emplace(&schema);
  if (fresh) {
    auto compiled = JsonSchema::compile(schema);
    // A schema this validator cannot read is the node's own to apply.
    if (compiled) it->second = std::move(*compiled);
  }
  if (!it->second) return std::nullopt;
  const std::vector<SchemaError> errors = it->second->validate(written);
  if (errors.empty()) return std::nullopt;
  const SchemaError& first = errors.front();
  return fmt::format("setting {}: {}", setting_path(name, first.instance_path), first.message);
}

void Expansion::convert_with_value(const NodeType& type, const std::string& name, std::string_view where,
                                   Value value, bool select_candidates, WithBinding& binding) {
  if (select_candidates && value.is_list()) {
    for (Value& item : value.as_list()) {
      if (item.is_failed()) item = Value::missing();
    }
  }
  const NodeSpec& spec = *type.spec;
  if (auto port = spec.inputs.find(name); port != spec.inputs.end()) {
    const PortShape shape = port->second.shape;
    if (shape == PortShape::Single) {
      value = port_value(std::move(value), where);
    } else if (value.is_list()) {
      for (Value& item : value.as_list()) item = port_value(std::move(item), where);
    } else if (shape == PortShape::Keyed && value.is_object()) {
      for (auto it = value.as_object().begin(); it != value.as_object().end(); ++it) {
        it.value() = port_value(std::move(it.value()), where);
      }
    }
  } else if (auto param = spec.params.find(name); param != spec.params.end()) {
    if (is_template_param(param->second) && value.is_text() && is_relative_project_path(value.as_text())) {
      value = project_file_value(value.as_text(), where);
      binding.template_files.push_back(name);
    }
  }
  binding.with.insert_or_assign(name, std::move(value));
}

Value Expansion::port_value(Value value, std::string_view where) {
  if (!value.is_text()) return value;
  const std::string& text = value.as_text();
  const bool absolute = !text.empty() && text.front() == '/' && text.find('\n') == std::string::npos;
  if (!is_relative_project_path(text) && !absolute) return value;
  return project_file_value(text, where);
}

Value Expansion::project_file_value(std::string_view path, std::string_view where) {
  auto file = inputs_.types->project_file_ref(path);
  if (!file) {
    record_problem(std::string(where), fmt::format("cannot read {}: {}", path, file.error()));
    return Value::missing();
  }
  return Value(std::move(*file));
}

void Expansion::complete_params(std::size_t frame, std::string_view path, const NodeType& type,
                                WithBinding& binding) {
  const NodeSpec& spec = *type.spec;
  const std::string where = fmt::format("{}.with", path);
  for (const auto& [port, port_type] : spec.inputs) {
    if (!binding.with.contains(port) && !port_type.optional) {
      record_problem(where, fmt::format("{} needs input {}", spec.name, quote(port)));
    }
  }
  for (const auto& [param, schema] : spec.params) {
    if (binding.with.contains(param)) continue;
    if (const JsonValue* fallback = schema.find("default")) {
      binding.with.insert_or_assign(param, value_from_json(*fallback));
    } else if (!is_optional_param(schema)) {
      record_problem(where, fmt::format("{} needs setting {}", spec.name, quote(param)));
    }
  }
  for (const auto& [param, schema] : spec.params) {
    if (std::find(binding.template_files.begin(), binding.template_files.end(), param) ==
        binding.template_files.end()) {
      continue;
    }
    auto it = binding.with.find(param);
    if (it == binding.with.end() || !it->second.is_file()) continue;
    const FileRef file = it->second.as_file();
    const std::string at = fmt::format("{}.with.{}", path, param);
    if (!file.path) {
      record_problem(at, fmt::format("{} has no text to render", file.name));
      continue;
    }
    auto bytes = read_file_value(file);
    if (!bytes) {
      // The reader words its failure as "cannot read <name>: <reason>" already.
      record_problem(at, std::move(bytes.error()));
      continue;
    }
    auto text = text_from_bytes(*bytes, file.name);
    if (!text) {
      record_problem(at, std::move(text.error()));
      continue;
    }
    const std::string stripped = strip_html_comments(*text);
    auto tmpl = parse_template(stripped);
    if (!tmpl) {
      record_problem(at, fmt::format("{}: {}", file.name, tmpl.error()));
      continue;
    }
    if (!*tmpl) {
      binding.with.insert_or_assign(param, Value(stripped));
      continue;
    }
    const Value vars = prompt_vars(binding.with);
    const std::shared_ptr<const ValueObject> frame_inputs = frames_[frame].inputs;
    PromptScope scope(vars, *frame_inputs, this);
    auto rendered = render_template(**tmpl, scope);
    if (!rendered) {
      record_problem(at, fmt::format("{}: {}", file.name, rendered.error()));
      continue;
    }
    binding.with.insert_or_assign(param, std::move(*rendered));
  }
}

void Expansion::bind_needs(const StepBuild& build, std::size_t frame, WithBinding& binding) {
  std::unordered_set<std::string> listed(binding.needs.begin(), binding.needs.end());
  for (const std::string& name : build.step->needs) {
    const std::optional<std::size_t> level = find_step_level(frame, name);
    if (!level) {
      record_problem(build.declared_path + ".needs", "no step " + quote(name));
      continue;
    }
    auto record = expand_step(*level, name);
    if (!record) {
      record_problem(build.declared_path, std::move(record.error()));
      continue;
    }
    for (std::string& id : step_instance_ids(*record)) {
      if (listed.insert(id).second) binding.needs.push_back(std::move(id));
    }
  }
}

}  // namespace zu::core

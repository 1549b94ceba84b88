/*
 * Answers the names and step references that expressions ask for during planning, and turns the
 * JSON values of a step into runtime values. The prompt scope answers from two borrowed values,
 * while the expansion frame holds little more than a frame number and passes its questions on to
 * the context. Evaluation walks lists and objects recursively, sends texts through the template
 * parser, and stops at the first error. The scope handed to that walk supplies both the names and
 * the limit on size, so the same code serves either scope.
 */
#include "core/expand/scope.hpp"

#include "core/expr/eval.hpp"
#include "core/expr/template.hpp"
#include "core/text/text.hpp"

namespace zu::core {

std::string unknown_name_message(std::string_view name) { return "unknown name " + quote(name); }
std::string no_step_message(std::string_view name) { return "no step " + quote(name); }
std::string no_instance_message(std::string_view key) { return "no instance [" + std::string(key) + "]"; }

ExprResult PromptScope::lookup(std::string_view name) {
  // The two fixed names are tested first, so a member of vars called "inputs" or "vars" does not
  // shadow them.
  if (name == "inputs") return Value(*inputs_);
  if (name == "vars") return *vars_;
  if (const Value* member = vars_->find(name)) return *member;
  return std::unexpected("a prompt sees vars and inputs, not " + quote(name));
}

std::optional<std::string> PromptScope::value_refusal(std::uint64_t bytes) {
  return bound_ ? bound_->value_refusal(bytes) : std::nullopt;
}

ExprResult ExpansionFrame::lookup(std::string_view name) { return context_->lookup_name(frame_, name); }

ExprResult ExpansionFrame::step_field(StepHandle step, std::string_view name) {
  const ReferenceInfo info = context_->reference_info(step.id);
  switch (info.kind) {
    case ReferenceKind::Group: return context_->resolve_instance_ref(frame_, step.id, name);
    // The name is looked up among the steps of info.frame, the frame the entry stands for, which
    // may differ from frame_, where the expression is evaluated.
    case ReferenceKind::FrameSteps: return context_->expand_referenced_step(info.frame, name);
    case ReferenceKind::Other: break;
  }
  return context_->resolve_reference(frame_, step.id, name);
}

ExprResult ExpansionFrame::step_every(StepHandle step) {
  return context_->resolve_step_path(frame_, step.id);
}

ExprResult ExpansionFrame::step_index(StepHandle step, Value key) {
  // A pending key has no value yet and cannot pick out one instance, so it takes its own path.
  if (key.is_pending()) return context_->index_pending_key(step.id, key);
  return context_->lookup_instance(frame_, step.id, key);
}

ExprResult ExpansionFrame::step_result(StepHandle step) {
  return context_->resolve_step_result(frame_, step.id);
}

void ExpansionFrame::open_reference() { context_->open_reference_frame(); }
void ExpansionFrame::note_segment(std::string_view segment) { context_->note_reference_segment(segment); }
void ExpansionFrame::forget_segments() { context_->forget_reference_segments(); }
void ExpansionFrame::close_reference(bool succeeded) { context_->close_reference_frame(succeeded); }

std::expected<std::size_t, std::string> ExpansionFrame::step_length(StepHandle step) {
  // The test is for presence, not for a nonzero count: a step repeated zero times has length 0,
  // while an entry that is no repeated step is an error.
  if (auto n = context_->reference_info(step.id).repeat_length) return *n;
  return std::unexpected(std::string("len() of a step"));
}

const TemplateCache::Parsed& TemplateCache::parse(std::string_view text) {
  // The lookup works on the view without building a string. Parse errors are stored as well, so a
  // bad text is parsed only once.
  if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
  return parsed_.emplace(std::string(text), parse_template(text)).first->second;
}

ExprResult eval_template_value(std::string_view text, EvalScope& scope, TemplateCache* templates) {
  if (templates) {
    const TemplateCache::Parsed& tmpl = templates->parse(text);
    // Two levels are tested: no expected value means the text failed to parse, and an empty
    // optional inside means it has no placeholder. The error is copied here because the cache
    // keeps its entry; the uncached path below can move it.
    if (!tmpl) return std::unexpected(tmpl.error());
    if (!*tmpl) return Value(text);
    return render_template(**tmpl, scope);
  }
  auto tmpl = parse_template(text);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  if (!*tmpl) return Value(text);
  return render_template(**tmpl, scope);
}

ExprResult eval_with_value(const JsonValue& value, EvalScope& scope, TemplateCache* templates) {
  switch (value.kind()) {
    case JsonKind::Text: return eval_template_value(value.as_text(), scope, templates);
    case JsonKind::List: {
      ValueList items;
      items.reserve(value.as_list().size());
      std::uint64_t bytes = 0;  // what the list holds so far, as value_bytes counts it
      for (const JsonValue& item : value.as_list()) {
        auto v = eval_with_value(item, scope, templates);
        if (!v) return v;
        bytes += value_bytes(*v) + kValueItemBytes;
        // The running total is checked after each item, so an oversized list stops before the rest
        // is evaluated. Two items of 10 bytes count as 20 plus twice kValueItemBytes.
        if (auto refusal = scope.value_refusal(bytes)) return std::unexpected(std::move(*refusal));
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case JsonKind::Object: {
      ValueObject members;
      members.reserve(value.as_object().size());
      std::uint64_t bytes = 0;
      for (const auto& [name, member] : value.as_object()) {
        auto v = eval_with_value(member, scope, templates);
        if (!v) return v;
        // Unlike list items, members also count the length of their names.
        bytes += value_bytes(*v) + name.size() + kValueItemBytes;
        if (auto refusal = scope.value_refusal(bytes)) return std::unexpected(std::move(*refusal));
        members.emplace(name, std::move(*v));
      }
      return Value(std::move(members));
    }
    default: return value_from_json(value);
  }
}

}  // namespace zu::core

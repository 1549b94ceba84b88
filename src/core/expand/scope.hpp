#pragma once
// The two scopes of planning: the prompt scope (vars and inputs, no steps) and the expansion frame,
// which resolves names and step references through the expansion context and records what each path
// reads. Also the evaluation of a step's `with:` values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/expr/eval_scope.hpp"
#include "core/expr/template.hpp"
#include "core/json/json.hpp"
#include "core/value/value.hpp"

namespace zu::core {

class ExpansionContext;

// Prompt templates rendered while a plan is expanded. `inputs` and `vars` must outlive the scope; with
// a context, what it renders is held to the context's bound on values.
class PromptScope final : public StepFreeScope {
 public:
  PromptScope(const Value& vars, const ValueObject& inputs, ExpansionContext* bound = nullptr)
      : vars_(&vars), inputs_(&inputs), bound_(bound) {}
  ExprResult lookup(std::string_view name) override;
  std::optional<std::string> value_refusal(std::uint64_t bytes) override;

 private:
  const Value* vars_;
  const ValueObject* inputs_;
  ExpansionContext* bound_;
};

// What a `Step` value's entry in the table of references stands for, as far as the scope tells
// them apart: a group (inline or imported, whose members are its steps), the steps of a frame
// (waiting for a step's name), or anything else (a step, a repeated step, the `let` of a frame).
enum class ReferenceKind : std::uint8_t { Group, FrameSteps, Other };

struct ReferenceInfo {
  ReferenceKind kind = ReferenceKind::Other;
  std::size_t frame = 0;  // FrameSteps: the frame whose steps are meant
  // The number of instances when the entry stands for a repeated step; none otherwise.
  std::optional<std::size_t> repeat_length;
};

// The expansion's side of the expansion scope. A Step value's handle id is its position in the table
// of references; frames are positions in the expansion's frames.
class ExpansionContext {
 public:
  virtual ~ExpansionContext() = default;

  virtual ExprResult lookup_name(std::size_t frame, std::string_view name) = 0;
  virtual ReferenceInfo reference_info(std::size_t reference) const = 0;
  virtual ExprResult resolve_step_path(std::size_t frame, std::size_t reference) = 0;
  virtual ExprResult resolve_step_result(std::size_t frame, std::size_t reference) = 0;
  virtual ExprResult resolve_instance_ref(std::size_t frame, std::size_t reference,
                                          std::string_view field) = 0;
  virtual ExprResult expand_referenced_step(std::size_t steps_frame, std::string_view name) = 0;
  virtual ExprResult resolve_reference(std::size_t frame, std::size_t reference, std::string_view field) = 0;
  virtual ExprResult index_pending_key(std::size_t reference, const Value& key) = 0;
  virtual ExprResult lookup_instance(std::size_t frame, std::size_t reference, const Value& key) = 0;
  // A member of a pending value: refused when the value stands for outputs whose names are known.
  virtual std::expected<void, std::string> check_pending_member(const Value& /*pending*/, std::string_view /*name*/) {
    return {};
  }

  // The bound on the values built while the plan is expanded (`EvalScope::value_refusal`).
  virtual std::optional<std::string> value_refusal(std::uint64_t /*bytes*/) { return std::nullopt; }

  // The record of references: one frame per path under evaluation.
  virtual void open_reference_frame() = 0;
  virtual void note_reference_segment(std::string_view segment) = 0;
  virtual void forget_reference_segments() = 0;
  virtual void close_reference_frame(bool succeeded) = 0;
};

// "unknown name 'x'", "no step 'x'" and "no instance [k]": the expansion's words for failed lookups.
std::string unknown_name_message(std::string_view name);
std::string no_step_message(std::string_view name);
std::string no_instance_message(std::string_view key);

// The expressions of a workflow, evaluated in one frame of the expansion.
class ExpansionFrame final : public EvalScope {
 public:
  ExpansionFrame(ExpansionContext& context, std::size_t frame) : context_(&context), frame_(frame) {}

  ExprResult lookup(std::string_view name) override;
  ExprResult step_field(StepHandle step, std::string_view name) override;
  ExprResult step_every(StepHandle step) override;
  ExprResult step_index(StepHandle step, Value key) override;
  ExprResult step_result(StepHandle step) override;
  void open_reference() override;
  void note_segment(std::string_view segment) override;
  void forget_segments() override;
  void close_reference(bool succeeded) override;
  std::expected<std::size_t, std::string> step_length(StepHandle step) override;
  bool facts_pass_unknown() const override { return true; }
  std::expected<void, std::string> check_pending_member(const Value& pending, std::string_view name) override {
    return context_->check_pending_member(pending, name);
  }
  std::optional<std::string> value_refusal(std::uint64_t bytes) override { return context_->value_refusal(bytes); }

  ExpansionContext& context() { return *context_; }
  std::size_t frame() const { return frame_; }

 private:
  ExpansionContext* context_;
  std::size_t frame_;
};

// Templates parsed once by their text: an expansion renders the same texts for every instance.
class TemplateCache {
 public:
  using Parsed = std::expected<std::optional<Template>, std::string>;
  // Stays valid while the cache lives, also across later parses.
  const Parsed& parse(std::string_view text);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Parsed, TextHash, std::equal_to<>> parsed_;
};

// A `with:` value as the workflow states it: texts are templates, containers keep their shape, other
// scalars are taken as they are.
ExprResult eval_with_value(const JsonValue& value, EvalScope& scope, TemplateCache* templates = nullptr);
// A text without placeholder is itself; one placeholder alone is its value of any kind.
ExprResult eval_template_value(std::string_view text, EvalScope& scope, TemplateCache* templates = nullptr);

}  // namespace zu::core

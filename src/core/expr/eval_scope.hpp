#pragma once
// What the evaluator needs of a scope: names, the resolution of paths through step references, and
// the record of what each path reads. The prompt scopes answer every step operation with the step hint.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace zu::core {

// Every expression operation answers a value or one message.
using ExprResult = std::expected<Value, std::string>;

// The step hint as an error of an expression operation.
inline std::unexpected<std::string> step_hint_error() { return std::unexpected(std::string(kStepHint)); }

class EvalScope {
 public:
  virtual ~EvalScope() = default;

  virtual ExprResult lookup(std::string_view name) = 0;
  virtual ExprResult step_field(StepHandle step, std::string_view name) = 0;
  virtual ExprResult step_every(StepHandle step) = 0;
  // `key` may be pending.
  virtual ExprResult step_index(StepHandle step, Value key) = 0;
  // The step hint means the step has no single result.
  virtual ExprResult step_result(StepHandle step) = 0;

  virtual void open_reference() {}
  virtual void note_segment(std::string_view /*segment*/) {}
  virtual void forget_segments() {}
  virtual void close_reference(bool /*succeeded*/) {}

  // Where the function library differs by scope: `len` of a step reference, and whether `facts` hands
  // a missing value or a failed result back unchanged.
  virtual std::expected<std::size_t, std::string> step_length(StepHandle step) = 0;
  virtual bool facts_pass_unknown() const { return false; }
  // Asked before a value of `bytes` (as `value_bytes` counts them) is built: texts joined, lists or
  // texts concatenated, a with-value's items gathered. The refusal when that would cross the bound on
  // what the values being made may hold; none when there is room, and always none in a scope without a
  // bound. Asked while the value grows, so that a value past the bound is never built.
  virtual std::optional<std::string> value_refusal(std::uint64_t /*bytes*/) { return std::nullopt; }
  // A member taken of a value still to come: the scope may already know the names it will hold.
  virtual std::expected<void, std::string> check_pending_member(const Value& /*pending*/, std::string_view /*name*/) {
    return {};
  }
};

// A scope that cannot reach steps: every step operation is the step hint.
class StepFreeScope : public EvalScope {
 public:
  ExprResult step_field(StepHandle, std::string_view) override { return step_hint_error(); }
  ExprResult step_every(StepHandle) override { return step_hint_error(); }
  ExprResult step_index(StepHandle, Value) override { return step_hint_error(); }
  ExprResult step_result(StepHandle) override { return step_hint_error(); }
  std::expected<std::size_t, std::string> step_length(StepHandle) override { return step_hint_error(); }
};

}  // namespace zu::core

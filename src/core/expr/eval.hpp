#pragma once
// Evaluation of expression trees over a scope: paths, operators, and the travel of missing, failed
// and pending values (a pending operand makes a pending result with an identity of the operation).

#include <string>
#include <string_view>
#include <vector>

#include "core/expr/eval_scope.hpp"
#include "core/expr/parser.hpp"
#include "core/value/value.hpp"

namespace zu::core {

ExprResult evaluate(const Expr& expr, EvalScope& scope);

ExprResult apply_field(Value value, std::string_view name, EvalScope& scope);
ExprResult apply_index(Value value, Value key, EvalScope& scope);

// A pending value named by the call of `op` over the values (step references settled first).
ExprResult pending_call(EvalScope& scope, std::string_view op, std::vector<Value> values);
// A pending value derived from a pending one under `op`.
ExprResult pending_derived(const Value& pending, std::string_view op, const std::vector<Value>& extra);
// Every Step in the value, in lists and object members at any depth, replaced by its result.
ExprResult settle_step_refs(EvalScope& scope, Value value);

bool truthy(const Value& value);
// "null", "a boolean", "a number", "text", "a list", "an object", "a file", "a missing value",
// "a failed result", "a collection", "a pending value", "a step".
std::string_view kind_word(const Value& value);

}  // namespace zu::core

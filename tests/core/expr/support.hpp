#pragma once
// Shared helpers of the expression tests: building values and evaluating a text over a scope.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "core/expr/eval.hpp"
#include "core/expr/parser.hpp"
#include "core/value/identity.hpp"
#include "core/value/value.hpp"

namespace zu::core::test {

inline Value pend(std::string_view id) { return Value::pending(ref_identity(id)); }

inline ValueObject obj(std::initializer_list<std::pair<std::string, Value>> members) {
  ValueObject o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return o;
}

inline Value list(std::initializer_list<Value> items) { return Value(ValueList(items)); }

inline ExprResult eval_text(std::string_view text, EvalScope& scope) {
  auto expr = parse_expr(text);
  if (!expr) return std::unexpected("parse: " + expr.error());
  return evaluate(*expr, scope);
}

// The value as canonical JSON (pending values by digest), for compact comparisons.
inline std::string json_of(const Value& v) { return canonical_json(value_to_json(v, true)); }

// A scope of plain names; step operations are the step hint, as in the prompt scopes.
class NameScope : public StepFreeScope {
 public:
  explicit NameScope(ValueObject names) : names_(std::move(names)) {}
  ExprResult lookup(std::string_view name) override {
    ++lookups;
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    return std::unexpected("unknown name '" + std::string(name) + "'");
  }
  int lookups = 0;

 private:
  ValueObject names_;
};

}  // namespace zu::core::test

#pragma once
// The eleven expression functions. A call over a pending argument becomes a pending value whose
// identity records the call; the scope decides the few behaviours that differ between scopes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/expr/eval_scope.hpp"
#include "core/expr/parser.hpp"
#include "core/value/value.hpp"

namespace zu::core {

ExprResult call_function(EvalScope& scope, ExprFunction function, std::vector<Value> args);

// The accepted entries, or a pending value while some verdict is undecided.
Value select_accepted(Collection collection);
// The last path component without its last extension; a leading dot is not special.
std::string path_stem(std::string_view path);
ExprResult facts_value(const Value& value);
std::string lookup_miss(const Value& key);
std::string truncate_to_16(std::string text);

}  // namespace zu::core

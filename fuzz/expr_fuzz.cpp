// Arbitrary text through the expression lexer, parser, evaluator and templates over a small fixed
// scope: nothing may crash, and the invariants of tokens and messages must hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "core/expr/eval.hpp"
#include "core/expr/lexer.hpp"
#include "core/expr/parser.hpp"
#include "core/expand/scope.hpp"
#include "core/expr/template.hpp"
#include "core/value/identity.hpp"

namespace {

using namespace zu::core;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Puts ordinary values beside awkward ones: 1e308, which overflows a double when multiplied by 10,
// and NaN, which is unequal to itself. In the list, elements 2, 3 and 4 are pending, missing and
// failed.
ValueObject make_inputs() {
  ValueObject inputs;
  inputs.emplace("topic", "cats");
  inputs.emplace("n", 3);
  inputs.emplace("big", 1e308);
  inputs.emplace("nan", std::numeric_limits<double>::quiet_NaN());
  ValueList list;
  list.emplace_back(1);
  list.emplace_back("two");
  list.emplace_back(Value::pending(ref_identity("draw[0]")));
  list.emplace_back(Value::missing());
  list.emplace_back(Value::failed("broke"));
  inputs.emplace("l", Value(std::move(list)));
  Collection c;
  c.entries.push_back({"a", Value(1)});
  c.entries.push_back({"b", Value::pending(ref_identity("grid[b]"))});
  // The verdict keys repeat the entry keys a and b, and b pairs a pending value with a negative
  // verdict.
  c.verdicts.emplace("a", 0);
  c.verdicts.emplace("b", -1);
  inputs.emplace("c", Value(std::move(c)));
  FileRef f;
  f.digest = std::string(64, 'e');
  f.kind = "json";
  f.name = "doc.json";
  JsonObject content;
  content.emplace("kind", "doc");
  f.content = JsonValue(std::move(content));
  inputs.emplace("doc", Value(std::move(f)));
  return inputs;
}

Value make_vars() {
  ValueObject vars;
  vars.emplace("tone", "warm");
  vars.emplace("p", Value::pending(ref_identity("edit[1]")));
  vars.emplace("s", Value::step({7}));
  vars.emplace("m", Value::missing());
  return Value(std::move(vars));
}

// A refusal must start with "unexpected ". An accepted text must give at least one token, with End
// last.
void check_tokens(std::string_view input) {
  auto tokens = tokenize(input);
  if (!tokens) {
    if (!tokens.error().starts_with("unexpected ")) broken("lexer message", tokens.error());
    return;
  }
  if (tokens->empty() || tokens->back().kind != TokenKind::End) broken("no end token", input);
  std::size_t last = 0;
  for (const Token& t : *tokens) {
    // Equal positions pass and only a step back aborts: 0, 2, 2 is accepted, 0, 3, 2 is not.
    if (t.position < last) broken("positions go back", input);
    last = t.position;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and const, so each input meets the same scope whatever ran before it.
  static const ValueObject inputs = make_inputs();
  static const Value vars = make_vars();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  check_tokens(input);
  if (auto expr = parse_expr(input)) {
    PromptScope scope(vars, inputs);
    auto value = evaluate(*expr, scope);
    // The text is discarded; the call is there to run the conversion on whatever value came out. A
    // failed evaluation is a normal outcome, provided it carries a message.
    if (value) (void)value_to_text(*value);
    if (!value && value.error().empty()) broken("empty message", input);
  } else if (expr.error().empty()) {
    broken("empty parse message", input);
  }

  // Two layers are tested: parsing may fail, or succeed without yielding a template. Only a
  // template that is present must have parts.
  if (auto tmpl = parse_template(input); tmpl && *tmpl) {
    if ((*tmpl)->parts.empty()) broken("template without parts", input);
    RunPromptScope scope(inputs, ValueObject{});
    auto value = render_template(**tmpl, scope);
    if (value) (void)value_to_text(*value);
  }
  return 0;
}

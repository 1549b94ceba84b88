#pragma once
// Texts with `${{ expression }}` placeholders: split into literal pieces and parsed expressions, and
// rendered over a scope. One placeholder alone yields its value itself; anything else yields text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expr/eval_scope.hpp"
#include "core/expr/parser.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// A literal piece (never empty, never holding `${{`) or one placeholder's expression.
using TemplatePart = std::variant<std::string, Expr>;

struct Template {
  std::string text;
  std::vector<TemplatePart> parts;
};

// None when the text holds no `${{`.
std::expected<std::optional<Template>, std::string> parse_template(std::string_view text);

ExprResult render_template(const Template& tmpl, EvalScope& scope);

// The scope of prompt files rendered at run time: the request's variables, then the step's inputs.
// No name is special here.
class RunPromptScope final : public StepFreeScope {
 public:
  RunPromptScope(ValueObject variables, ValueObject inputs)
      : variables_(std::move(variables)), inputs_(std::move(inputs)) {}
  ExprResult lookup(std::string_view name) override;

 private:
  ValueObject variables_;
  ValueObject inputs_;
};

// Why a prompt file could not be rendered: it could not be read, it is not UTF-8 text, or a template
// message (parsing, evaluation, or turning the value into text).
struct PromptRenderError {
  enum class Stage : std::uint8_t { Read, Decode, Expression };
  Stage stage = Stage::Expression;
  std::string message;
};

// Decodes, strips HTML comments, and renders a prompt file's bytes; `name` is shown in a decode error.
std::expected<std::string, PromptRenderError> render_prompt_bytes(std::string_view bytes,
                                                                  std::string_view name, EvalScope& scope);
// Reads the file first ("cannot read <shown>: <reason>"), then renders it as above.
std::expected<std::string, PromptRenderError> render_prompt_file(const std::filesystem::path& file,
                                                                 std::string_view shown, EvalScope& scope);

}  // namespace zu::core

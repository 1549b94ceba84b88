/*
 * Splits text into literal parts and `${{ }}` expressions, evaluates them in a scope and joins the
 * results. parse_template builds the parts in source order; render_template either returns the
 * value of a lone expression or evaluates all parts and joins them as text. The prompt functions
 * wrap this path: read, decode, strip comments, parse, render, with each failure labelled by its
 * stage. Size limits come from the scope, which is asked while values are gathered and again while
 * the text grows.
 */
#include "core/expr/template.hpp"

#include "core/error/error_record.hpp"
#include "core/expr/eval.hpp"
#include "core/text/text.hpp"
#include "core/util/regular_file.hpp"
#include "core/value/identity.hpp"

namespace zu::core {

namespace {

constexpr std::string_view kOpen = "${{";
constexpr std::string_view kClose = "}}";

bool is_blank(char c) { return (c >= 9 && c <= 13) || c == 32; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::expected<std::vector<Value>, std::string> eval_template_parts(const Template& tmpl, EvalScope& scope) {
  std::vector<Value> values;
  values.reserve(tmpl.parts.size());
  // What the joined text will hold at least, counted as each part comes: a text referring to a long
  // value many times is refused before its parts fill memory.
  std::uint64_t bytes = 0;
  for (const TemplatePart& part : tmpl.parts) {
    if (auto* text = std::get_if<std::string>(&part)) {
      bytes += text->size();
      if (auto refusal = scope.value_refusal(bytes)) return std::unexpected(std::move(*refusal));
      values.emplace_back(*text);
      continue;
    }
    // Parts are evaluated from left to right, and the first error or size refusal drops the values
    // gathered so far.
    auto v = evaluate(std::get<Expr>(part), scope);
    if (!v) return std::unexpected(std::move(v.error()));
    bytes += value_bytes(*v);
    if (auto refusal = scope.value_refusal(bytes)) return std::unexpected(std::move(*refusal));
    values.push_back(std::move(*v));
  }
  return values;
}

ExprResult join_template_values(std::vector<Value> values, EvalScope& scope) {
  bool pending = false;
  for (const Value& v : values) {
    // The order of checks decides the outcome: a step value is an error, then a pending part makes
    // the whole text pending, and only then does the first failure turn the result into a failed
    // value. A failure beside a pending part is therefore not reported yet.
    if (value_has_step(v)) return step_hint_error();
    pending = pending || value_has_pending(v);
  }
  if (pending) {
    // The identity covers the literal parts as well as the evaluated ones, so the fixed wording
    // around a pending value takes part in it.
    auto identity = call_identity("text", values);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return Value::pending(std::move(*identity));
  }
  for (const Value& v : values) {
    if (auto failure = first_failure(v)) return Value::failed(std::move(*failure));
  }
  std::string out;
  for (const Value& v : values) {
    if (v.is_text()) {
      out += v.as_text();
    } else {
      auto text = value_to_text(v);
      if (!text) return std::unexpected(std::move(text.error()));
      out += *text;
    }
    // A list or a file written out as text may be longer than its value counted.
    if (auto refusal = scope.value_refusal(out.size())) return std::unexpected(std::move(*refusal));
  }
  return Value(std::move(out));
}

}  // namespace

std::expected<std::optional<Template>, std::string> parse_template(std::string_view text) {
  // An empty optional means there is nothing to evaluate, which callers must tell apart from an
  // error.
  if (text.find(kOpen) == std::string_view::npos) return std::optional<Template>();
  Template tmpl;
  tmpl.text = std::string(text);
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, position);
    if (open == std::string_view::npos) break;
    // The first "}}" after the opening ends the expression, even inside a quoted literal. In "a
    // ${{ x }} b" open is 2 and close is 8, so the three characters " x " are trimmed and parsed,
    // and position becomes 10.
    const std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    if (open > position) tmpl.parts.emplace_back(std::string(text.substr(position, open - position)));
    auto expr = parse_expr(trim_blanks(text.substr(open + kOpen.size(), close - open - kOpen.size())));
    if (!expr) return std::unexpected(std::move(expr.error()));
    tmpl.parts.emplace_back(std::move(*expr));
    position = close + kClose.size();
  }
  if (position < text.size()) {
    const std::string_view rest = text.substr(position);
    // The loop also stops when an opening has no close; the opening is then still in the rest and
    // is refused here instead of passing as plain text.
    if (rest.find(kOpen) != std::string_view::npos) return std::unexpected("unclosed ${{ in " + quote(text));
    tmpl.parts.emplace_back(std::string(rest));
  }
  return std::optional<Template>(std::move(tmpl));
}

ExprResult render_template(const Template& tmpl, EvalScope& scope) {
  // A lone expression keeps the kind of its value: "${{ 3 }}" stays a number, while "n=${{ 3 }}"
  // becomes text. Even a blank outside the braces makes a second part and forces the join.
  if (tmpl.parts.size() == 1) {
    if (auto* expr = std::get_if<Expr>(&tmpl.parts.front())) return evaluate(*expr, scope);
  }
  auto values = eval_template_parts(tmpl, scope);
  if (!values) return std::unexpected(std::move(values.error()));
  return join_template_values(std::move(*values), scope);
}

ExprResult RunPromptScope::lookup(std::string_view name) {
  // Variables are searched first, so one hides an input of the same name.
  if (auto it = variables_.find(name); it != variables_.end()) return it->second;
  if (auto it = inputs_.find(name); it != inputs_.end()) return it->second;
  return std::unexpected("the prompt names " + quote(name) + ", which nobody gave it");
}

std::expected<std::string, PromptRenderError> render_prompt_bytes(std::string_view bytes,
                                                                  std::string_view name, EvalScope& scope) {
  using Stage = PromptRenderError::Stage;
  auto decoded = text_from_bytes(bytes, name);
  if (!decoded) return std::unexpected(PromptRenderError{Stage::Decode, std::move(decoded.error())});
  // Stripping precedes parsing, so an expression removed with a comment is neither parsed nor
  // evaluated and cannot fail the prompt.
  std::string text = strip_html_comments(*decoded);
  auto tmpl = parse_template(text);
  if (!tmpl) return std::unexpected(PromptRenderError{Stage::Expression, std::move(tmpl.error())});
  if (!*tmpl) return text;
  auto value = render_template(**tmpl, scope);
  if (!value) return std::unexpected(PromptRenderError{Stage::Expression, std::move(value.error())});
  // A lone expression may yield a value that is not text, so the result still needs converting.
  auto rendered = value_to_text(*value);
  if (!rendered) return std::unexpected(PromptRenderError{Stage::Expression, std::move(rendered.error())});
  return std::move(*rendered);
}

std::expected<std::string, PromptRenderError> render_prompt_file(const std::filesystem::path& file,
                                                                 std::string_view shown, EvalScope& scope) {
  auto bytes = read_regular_file(file, kMaxDocumentBytes);
  if (!bytes) {
    // The message carries the shown name rather than the path that was opened.
    return std::unexpected(
        PromptRenderError{PromptRenderError::Stage::Read, "cannot read " + std::string(shown) + ": " + bytes.error()});
  }
  return render_prompt_bytes(*bytes, shown, scope);
}

}  // namespace zu::core

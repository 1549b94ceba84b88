/*
 * Parses expression text into a tree by precedence climbing and can print the tree back.
 * parse_expr tokenizes first, then ExprParser walks the tokens once: parse_binary handles
 * operators, parse_primary handles operands and prefixes, and postfix attaches field, index and
 * `.*` access. Finished nodes are counted and measured by finish_node, while parse_binary bounds
 * the recursion itself. The first error travels up unchanged through the expected results, and
 * nothing is retried.
 */
#include "core/expr/parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/expr/lexer.hpp"
#include "core/json/json.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

// The order must match ExprFunction, because the index is cast to the enum in function_by_name and
// back in function_name. A new function needs the same place in both.
constexpr std::array<std::string_view, 11> kFunctionNames = {
    "accepted", "concat", "contains", "digest", "facts", "join", "len", "lookup", "max", "min", "stem"};

// The order must match BinaryOp, and kBinaryPower runs parallel to it. Inserting an operator in
// one list alone would shift the meaning or the precedence of those after it.
constexpr std::array<std::string_view, 13> kBinaryTexts = {
    "??", "||", "&&", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/"};
constexpr std::array<int, 13> kBinaryPower = {10, 20, 30, 40, 40, 50, 50, 50, 50, 60, 60, 70, 70};

// Higher than the binary powers, the largest of which is 70, so a prefix operator takes no binary
// operator into its operand.
constexpr int kPrefixPower = 80;

// Exact, case-sensitive.
std::optional<ExprFunction> function_by_name(std::string_view name) {
  for (std::size_t k = 0; k < kFunctionNames.size(); ++k) {
    if (kFunctionNames[k] == name) return static_cast<ExprFunction>(k);
  }
  return std::nullopt;
}

std::optional<BinaryOp> binary_op_of(const Token& t) {
  if (t.kind != TokenKind::Symbol) return std::nullopt;
  for (std::size_t k = 0; k < kBinaryTexts.size(); ++k) {
    if (kBinaryTexts[k] == t.text) return static_cast<BinaryOp>(k);
  }
  return std::nullopt;
}

// The height travels with the tree so that a parent gets its own from its children without walking
// them again.
struct Parsed {
  Expr expr;
  std::size_t height;
};

using ParseResult = std::expected<Parsed, std::string>;

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// Holds the state of a single parse: the cursor, the current recursion depth and the running node
// count. The source is only a view, kept for error messages, so its text must outlive the parser.
class ExprParser {
 public:
  ExprParser(std::vector<Token> tokens, std::string_view source)
      : tokens_(std::move(tokens)), source_(source) {}

  std::expected<Expr, std::string> run() {
    auto root = parse_binary(0);
    if (!root) return std::unexpected(std::move(root.error()));
    // parse_binary stops quietly at a token it cannot use, so leftovers must be refused here: in
    // "a b" the tree for `a` is complete and `b` is reported.
    if (current().kind != TokenKind::End) return std::unexpected(unexpected_token(current()));
    return std::move(root->expr);
  }

 private:
  // The cursor may move past the end, because errors and the End token also advance it. The last
  // token, which tokenize makes End, is then returned again; the list must not be empty.
  const Token& current() const { return position_ < tokens_.size() ? tokens_[position_] : tokens_.back(); }
  void advance() { ++position_; }

  std::string unexpected_token(const Token& t) const {
    return "unexpected " + quote(t.text) + " at " + std::to_string(t.position) + " in " + quote(source_);
  }

  std::expected<void, std::string> expect_symbol(char c) {
    const Token& t = current();
    const bool ok = t.kind == TokenKind::Symbol && t.text.size() == 1 && t.text[0] == c;
    const std::size_t at = t.position;
    // Advances even on a mismatch. Callers give up on the error, so the consumed token is not
    // needed again.
    advance();
    if (ok) return {};
    return std::unexpected("expected " + quote(std::string(1, c)) + " at " + std::to_string(at) + " in " +
                           quote(source_));
  }

  bool at_symbol(char c) const {
    const Token& t = current();
    return t.kind == TokenKind::Symbol && t.text.size() == 1 && t.text[0] == c;
  }

  // Counts a node and checks the limits; `operand_height` is the tallest child (0 for a leaf).
  std::expected<std::size_t, std::string> finish_node(std::size_t operand_height) {
    // The count covers the whole expression and never goes down, so exactly kMaxExprParts nodes
    // still pass.
    if (++parts_ > kMaxExprParts) {
      return std::unexpected("the expression is too long: it has more than " + std::to_string(kMaxExprParts) +
                             " parts");
    }
    // A leaf has height 1. In `a + b + c` the first sum has height 2 and the second 3, so a flat
    // chain of 128 plain names just fits and one of 129 is refused. The bound also limits how deep
    // render and the tree's destruction recurse.
    const std::size_t height = operand_height + 1;
    if (height > kMaxExprHeight) {
      return std::unexpected(
          "the expression is nested too deeply: more than " + std::to_string(kMaxExprHeight) +
          " operations inside one another (each operator of a chain like `a + b + c` holds "
          "the one before it); split it");
    }
    return height;
  }

  ParseResult parse_binary(int min_power) {
    // Checked on the way in, since heights are known only once the operands have been parsed.
    // Parentheses create no node, so this limit alone stops a long run of "(" from exhausting the
    // stack.
    if (depth_ >= kMaxExprDepth) {
      return std::unexpected("the expression is nested too deeply: more than " +
                             std::to_string(kMaxExprDepth) + " levels of parentheses, operators and calls");
    }
    ++depth_;
    auto result = parse_binary_inner(min_power);
    --depth_;
    return result;
  }

  ParseResult parse_binary_inner(int min_power) {
    auto left = parse_primary();
    if (!left) return left;
    for (;;) {
      auto op = binary_op_of(current());
      if (!op) break;
      const int power = kBinaryPower[static_cast<std::size_t>(*op)];
      // Only an operator stronger than the caller's is taken. In `a * b + c` the right side is
      // parsed with 70, meets "+" at 60 and stops, leaving "+" to the outer loop.
      if (power <= min_power) break;
      advance();
      auto right = parse_binary(*op == BinaryOp::Coalesce ? power - 1 : power);
      if (!right) return right;
      auto height = finish_node(std::max(left->height, right->height));
      if (!height) return std::unexpected(std::move(height.error()));
      Expr node{BinaryNode{*op, boxed(std::move(left->expr)), boxed(std::move(right->expr))}};
      left = Parsed{std::move(node), *height};
    }
    return left;
  }

  ParseResult leaf(Expr e) {
    auto height = finish_node(0);
    if (!height) return std::unexpected(std::move(height.error()));
    return postfix(Parsed{std::move(e), *height});
  }

  ParseResult parse_number(const Token& t) {
    double value = 0;
    if (t.text.find('.') != std::string::npos) {
      auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), value);
      if (ec == std::errc::result_out_of_range || !std::isfinite(value)) {
        // from_chars refuses both overflow and underflow; strtod tells them apart.
        if (ec == std::errc::result_out_of_range) {
          const std::string s(t.text);
          // The out-of-range result leaves value at 0, so the number must be read again. An
          // underflow comes back finite and is accepted; an overflow comes back infinite and is
          // refused below.
          value = std::strtod(s.c_str(), nullptr);
        }
        if (!std::isfinite(value))
          return std::unexpected("the number " + literal_excerpt(t.text) + " is too large");
      }
    } else {
      // Digits without a dot take the integer check instead, though the literal is stored as a
      // double either way.
      auto checked = check_integer_range(t.text);
      if (!checked) return std::unexpected(std::move(checked.error().message));
      value = checked->number_as_double();
    }
    return leaf(Expr{LiteralNode{Literal(value)}});
  }

  ParseResult parse_primary() {
    const Token t = current();
    advance();
    switch (t.kind) {
      case TokenKind::Text: return leaf(Expr{LiteralNode{Literal(unescape_text_literal(t.text))}});
      case TokenKind::Number: return parse_number(t);
      case TokenKind::Name: {
        // These words are tested before the call check, so they cannot name a function: `true(1)`
        // yields the literal and then fails at "(".
        if (t.text == "true") return leaf(Expr{LiteralNode{Literal(true)}});
        if (t.text == "false") return leaf(Expr{LiteralNode{Literal(false)}});
        if (t.text == "null") return leaf(Expr{LiteralNode{Literal(NullLiteral{})}});
        if (at_symbol('(')) return parse_call(t);
        return leaf(Expr{NameNode{t.text}});
      }
      case TokenKind::Symbol: {
        if (t.text == "!" || t.text == "-") {
          // Postfix access is part of the operand, so `-a.b` negates a.b, while `-a * b` becomes
          // ((-a) * b). The operand goes through parse_binary so that a chain like `!!!a` counts
          // towards the depth limit.
          auto operand = parse_binary(kPrefixPower);
          if (!operand) return operand;
          auto height = finish_node(operand->height);
          if (!height) return std::unexpected(std::move(height.error()));
          const UnaryOp op = t.text == "!" ? UnaryOp::Not : UnaryOp::Negate;
          return Parsed{Expr{UnaryNode{op, boxed(std::move(operand->expr))}}, *height};
        }
        if (t.text == "(") {
          auto inside = parse_binary(0);
          if (!inside) return inside;
          if (auto closed = expect_symbol(')'); !closed) return std::unexpected(std::move(closed.error()));
          // Grouping leaves no node of its own; postfix lets `(a + b).c` read a field of the whole
          // sum.
          return postfix(std::move(*inside));
        }
        return std::unexpected(unexpected_token(t));
      }
      case TokenKind::End: break;
    }
    return std::unexpected(unexpected_token(t));
  }

  ParseResult parse_call(const Token& name) {
    auto function = function_by_name(name.text);
    // An unknown name is refused before its arguments are parsed. The number of arguments is not
    // checked here.
    if (!function) {
      std::string list;
      for (auto n : kFunctionNames) {
        if (!list.empty()) list += ", ";
        list += n;
      }
      return std::unexpected(
          name.text + "() is not an expression function; write a node for it (functions: " + list + ")");
    }
    if (auto open = expect_symbol('('); !open) return std::unexpected(std::move(open.error()));
    std::vector<Expr> args;
    std::size_t tallest = 0;
    if (!at_symbol(')')) {
      for (;;) {
        // After a comma an argument is required, so `len(a,)` fails at the ")". Empty parentheses
        // skip the loop.
        auto arg = parse_binary(0);
        if (!arg) return arg;
        tallest = std::max(tallest, arg->height);
        args.push_back(std::move(arg->expr));
        if (!at_symbol(',')) break;
        advance();
      }
    }
    if (auto closed = expect_symbol(')'); !closed) return std::unexpected(std::move(closed.error()));
    auto height = finish_node(tallest);
    if (!height) return std::unexpected(std::move(height.error()));
    return postfix(Parsed{Expr{CallNode{*function, std::move(args)}}, *height});
  }

  // Each round wraps what has been built so far, so `a.b[0]` becomes an index node over a field
  // node, and each access adds one to the height.
  ParseResult postfix(Parsed so_far) {
    for (;;) {
      if (at_symbol('[')) {
        advance();
        auto index = parse_binary(0);
        if (!index) return index;
        if (auto closed = expect_symbol(']'); !closed) return std::unexpected(std::move(closed.error()));
        auto height = finish_node(std::max(so_far.height, index->height));
        if (!height) return std::unexpected(std::move(height.error()));
        so_far =
            Parsed{Expr{IndexNode{boxed(std::move(so_far.expr)), boxed(std::move(index->expr))}}, *height};
      } else if (at_symbol('.')) {
        advance();
        const Token t = current();
        advance();
        Expr node;
        // Any name token serves as a field, including `true` or `len`, since keywords matter only
        // in parse_primary. A number does not: `a.0` is refused.
        if (t.kind == TokenKind::Name) {
          node = Expr{FieldNode{boxed(std::move(so_far.expr)), t.text}};
        } else if (t.kind == TokenKind::Symbol && t.text == "*") {
          node = Expr{EveryNode{boxed(std::move(so_far.expr))}};
        } else {
          return std::unexpected("expected a field name at " + std::to_string(t.position) + " in " +
                                 quote(source_));
        }
        auto height = finish_node(so_far.height);
        if (!height) return std::unexpected(std::move(height.error()));
        so_far = Parsed{std::move(node), *height};
      } else {
        return so_far;
      }
    }
  }

  std::vector<Token> tokens_;
  std::string_view source_;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;
  std::size_t parts_ = 0;
};

// Recurses once per level of the tree. Operators are bracketed whatever their precedence, so the
// output shows the grouping the parser chose: `a + b * c` prints as (a + (b * c)).
void render(const Expr& e, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LiteralNode>) {
          std::visit(
              [&](const auto& l) {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, NullLiteral>)
                  out += "null";
                else if constexpr (std::is_same_v<L, bool>)
                  out += l ? "true" : "false";
                else if constexpr (std::is_same_v<L, double>)
                  out += format_number(l);
                else
                  out += quote(l);
              },
              n.value);
        } else if constexpr (std::is_same_v<N, NameNode>) {
          out += n.name;
        } else if constexpr (std::is_same_v<N, FieldNode>) {
          render(*n.base, out);
          out += '.';
          out += n.name;
        } else if constexpr (std::is_same_v<N, IndexNode>) {
          render(*n.base, out);
          out += '[';
          render(*n.index, out);
          out += ']';
        } else if constexpr (std::is_same_v<N, EveryNode>) {
          render(*n.base, out);
          out += ".*";
        } else if constexpr (std::is_same_v<N, UnaryNode>) {
          out += n.op == UnaryOp::Not ? "(!" : "(-";
          render(*n.operand, out);
          out += ')';
        } else if constexpr (std::is_same_v<N, BinaryNode>) {
          out += '(';
          render(*n.left, out);
          out += ' ';
          out += binary_op_text(n.op);
          out += ' ';
          render(*n.right, out);
          out += ')';
        } else {
          out += function_name(n.function);
          out += '(';
          for (std::size_t k = 0; k < n.args.size(); ++k) {
            if (k) out += ", ";
            render(n.args[k], out);
          }
          out += ')';
        }
      },
      e.node);
}

}  // namespace

std::string_view binary_op_text(BinaryOp op) { return kBinaryTexts[static_cast<std::size_t>(op)]; }

std::string_view function_name(ExprFunction f) { return kFunctionNames[static_cast<std::size_t>(f)]; }

std::expected<Expr, std::string> parse_expr(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // The parser is a temporary that keeps a view of text, which lives until run has returned.
  return ExprParser(std::move(*tokens), text).run();
}

std::string expr_to_string(const Expr& expr) {
  std::string out;
  render(expr, out);
  return out;
}

}  // namespace zu::core

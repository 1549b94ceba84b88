#pragma once
// The syntax tree of one expression and its precedence-climbing parser. Trees are strict (each node
// owns its children) and bounded: at most 10000 parts, height 128, 256 nested activations.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zu::core {

enum class UnaryOp : std::uint8_t { Not, Negate };

enum class BinaryOp : std::uint8_t { Coalesce, Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div };

enum class ExprFunction : std::uint8_t {
  Accepted,
  Concat,
  Contains,
  Digest,
  Facts,
  Join,
  Len,
  Lookup,
  Max,
  Min,
  Stem,
};

// The operator as written ("??", "||", ..., "/").
std::string_view binary_op_text(BinaryOp op);
// The function's lower-case name.
std::string_view function_name(ExprFunction f);

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct NullLiteral {
  friend bool operator==(NullLiteral, NullLiteral) = default;
};
using Literal = std::variant<NullLiteral, bool, double, std::string>;

struct LiteralNode {
  Literal value;
};
struct NameNode {
  std::string name;
};
struct FieldNode {
  ExprPtr base;
  std::string name;
};
struct IndexNode {
  ExprPtr base;
  ExprPtr index;
};
struct EveryNode {
  ExprPtr base;
};
struct UnaryNode {
  UnaryOp op;
  ExprPtr operand;
};
struct BinaryNode {
  BinaryOp op;
  ExprPtr left;
  ExprPtr right;
};
struct CallNode {
  ExprFunction function;
  std::vector<Expr> args;
};

struct Expr {
  std::variant<LiteralNode, NameNode, FieldNode, IndexNode, EveryNode, UnaryNode, BinaryNode, CallNode> node;
};

inline constexpr std::size_t kMaxExprParts = 10000;
inline constexpr std::size_t kMaxExprHeight = 128;
inline constexpr std::size_t kMaxExprDepth = 256;

std::expected<Expr, std::string> parse_expr(std::string_view text);

// A fully parenthesised rendering of a tree, for tests and diagnostics: `(a + (b * c))`, `len(x)`.
std::string expr_to_string(const Expr& expr);

}  // namespace zu::core

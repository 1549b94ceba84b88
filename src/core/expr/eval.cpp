/*
 * Reduces a parsed expression tree to one value or one message. evaluate() picks the rule for a
 * node: paths go to evaluate_path(), which walks from the root outward through apply_field(),
 * apply_index() and apply_every(), while operators evaluate their operands and then hand them to
 * apply_unary() or apply_binary(). Names and step references are resolved by the scope, which is
 * also told what a path reads between open_reference() and close_reference(). A pending operand is
 * not an error: pending_call() and pending_derived() turn the operation into a new pending value.
 * Errors travel back as the unexpected side of ExprResult, and the first one ends the evaluation.
 */
#include "core/expr/eval.hpp"

#include <cmath>

#include "core/expr/functions.hpp"
#include "core/text/text.hpp"
#include "core/value/identity.hpp"

namespace zu::core {

namespace {

ExprResult evaluate_path(const Expr& expr, EvalScope& scope, bool lenient_last);
ExprResult apply_every(Value value, EvalScope& scope);
ExprResult apply_binary(BinaryOp op, Value left, Value right, EvalScope& scope);

std::unexpected<std::string> fail_text(std::string message) { return std::unexpected(std::move(message)); }

// False for NaN and the infinities as well as for fractions, so a number that passes can go on to
// position_in().
bool is_whole(double x) { return std::isfinite(x) && x == std::trunc(x); }

// Position of a whole key in a sequence of `size`, a negative key counting from the end.
std::optional<std::size_t> position_in(double key, std::size_t size) {
  // With a size of 3, key -1 becomes 2 and key -4 becomes -1, which is refused below, as is key 3.
  // The key must already be whole and finite: NaN would slip through both comparisons and reach
  // the cast.
  const double at = key < 0 ? key + static_cast<double>(size) : key;
  if (at < 0 || at >= static_cast<double>(size)) return std::nullopt;
  return static_cast<std::size_t>(at);
}

bool is_path(const Expr& e) {
  return std::holds_alternative<FieldNode>(e.node) || std::holds_alternative<IndexNode>(e.node) ||
         std::holds_alternative<EveryNode>(e.node);
}

// Null for a node that is not a path, so callers test is_path() first or know the node type. The
// pointer is borrowed from the tree.
const Expr* path_base(const Expr& e) {
  if (auto* f = std::get_if<FieldNode>(&e.node)) return f->base.get();
  if (auto* i = std::get_if<IndexNode>(&e.node)) return i->base.get();
  if (auto* v = std::get_if<EveryNode>(&e.node)) return v->base.get();
  return nullptr;
}

bool is_name(const Expr& e, std::string_view name) {
  auto* n = std::get_if<NameNode>(&e.node);
  return n && n->name == name;
}

// The left side of `??` is read leniently unless it is a member of the inputs, the tables, or a step's
// outputs: those must name what exists.
bool lenient_coalesce_left(const Expr& left) {
  // A bare name or a `.*` on the left has no member to be lenient about and is evaluated the
  // ordinary way.
  if (!std::holds_alternative<FieldNode>(left.node) && !std::holds_alternative<IndexNode>(left.node))
    return false;
  const Expr& base = *path_base(left);
  if (is_name(base, "inputs") || is_name(base, "tables")) return false;
  // For `steps.build.outputs.x` the base is the field `outputs`; walking down from `steps.build`
  // ends at the name `steps`, so the read is strict. An `outputs` field under another root stays
  // lenient.
  if (auto* f = std::get_if<FieldNode>(&base.node); f && f->name == "outputs") {
    const Expr* e = f->base.get();
    while (is_path(*e)) e = path_base(*e);
    if (is_name(*e, "steps")) return false;
  }
  return true;
}

const JsonObject* json_object_content(const FileRef& file) {
  if (auto* j = std::get_if<JsonValue>(&file.content); j && j->is_object()) return &j->as_object();
  return nullptr;
}

ExprResult file_field(const FileRef& file, std::string_view name) {
  // A file holding a JSON object answers from its content alone. Its members hide the built-in
  // names below, so `kind` on such a file is a member of the JSON or an error.
  if (const JsonObject* content = json_object_content(file)) {
    auto it = content->find(name);
    if (it == content->end()) return fail_text(file.name + " has no field " + quote(name));
    return value_from_json(it->second);
  }
  if (name == "kind") return Value(file.kind);
  if (name == "digest") return Value(file.digest);
  if (name == "key") return file.key ? Value(*file.key) : Value(nullptr);
  return fail_text("a file has no field " + quote(name) + "; use facts(file)." + std::string(name));
}

std::unexpected<std::string> needs_numbers(std::string_view op, const Value& v) {
  return fail_text(std::string(op) + " needs numbers, not " + std::string(kind_word(v)));
}
std::unexpected<std::string> non_finite(std::string_view op) {
  return fail_text(std::string(op) + " of a non-finite number");
}

// A finite number, or the message of the first operand that is not one.
std::expected<double, std::string> checked_number(std::string_view op, const Value& v) {
  if (!v.is_number()) return needs_numbers(op, v);
  if (!std::isfinite(v.as_number())) return non_finite(op);
  return v.as_number();
}

// A top-level Step goes to the scope for its result; a reference without one stays as it is.
std::expected<void, std::string> settle_for_equality(EvalScope& scope, Value& v) {
  // Only the value itself is settled; steps inside a list or object are left as they are.
  if (!v.is_step()) return {};
  auto result = scope.step_result(v.as_step());
  if (result) {
    v = std::move(*result);
    return {};
  }
  // The hint is told apart from real errors by its exact text, so that text must stay the same
  // wherever a scope returns it.
  if (result.error() == kStepHint) return {};
  return std::unexpected(std::move(result.error()));
}

// Whether a lenient step names a member that the object, or a file's JSON object, lacks.
bool lacks_member(const Value& value, std::string_view name) {
  if (value.is_object()) return value.find(name) == nullptr;
  if (value.is_file())
    if (const JsonObject* c = json_object_content(value.as_file())) return c->find(name) == c->end();
  return false;
}

// One path step. A lenient step (the last one before `??`) gives Missing for an absent member.
ExprResult apply_step(const Expr& step, Value value, EvalScope& scope, bool lenient) {
  if (auto* f = std::get_if<FieldNode>(&step.node)) {
    // The segment is noted before the member is read, so the scope knows the name by the time
    // apply_field() may call it.
    scope.note_segment(f->name);
    if (lenient && lacks_member(value, f->name)) {
      // Nothing was read under that name, so the scope is told to forget the segments before
      // Missing is returned.
      scope.forget_segments();
      return Value::missing();
    }
    return apply_field(std::move(value), f->name, scope);
  }
  if (auto* i = std::get_if<IndexNode>(&step.node)) {
    // The index is a full expression evaluated while the outer reference is still open. In
    // `a[b.c]` the path `b.c` opens and closes its own reference inside that of `a`, so a scope
    // that records reads has to cope with nesting.
    auto key = evaluate(*i->index, scope);
    if (!key) return key;
    if (key->is_text()) {
      scope.note_segment(key->as_text());
      if (lenient && lacks_member(value, key->as_text())) {
        scope.forget_segments();
        return Value::missing();
      }
    } else {
      // A number, or another key that is not text, gives no name to note.
      scope.forget_segments();
    }
    return apply_index(std::move(value), std::move(*key), scope);
  }
  return apply_every(std::move(value), scope);
}

// Evaluates the left side first and skips the right one when the left decides the result. A
// pending left side decides nothing, so both sides are then evaluated and apply_binary() makes the
// pending result.
ExprResult evaluate_binary(const BinaryNode& node, EvalScope& scope) {
  ExprResult left = node.op == BinaryOp::Coalesce && lenient_coalesce_left(*node.left)
                        ? evaluate_path(*node.left, scope, true)
                        : evaluate(*node.left, scope);
  if (!left) return left;
  const bool pending = left->is_pending();
  switch (node.op) {
    case BinaryOp::Coalesce:
      // A failed result is neither null nor missing, so it is returned and the default is not
      // used.
      if (!pending && !left->is_null() && !left->is_missing()) return left;
      if (!pending) return evaluate(*node.right, scope);
      break;
    case BinaryOp::Or:
      // `||` and `&&` give back an operand, not a boolean: `"" || "x"` is "x", and `0 && y` is 0
      // without y being evaluated.
      if (!pending && truthy(*left)) return left;
      break;
    case BinaryOp::And:
      if (!pending && !truthy(*left)) return left;
      break;
    default: break;
  }
  auto right = evaluate(*node.right, scope);
  if (!right) return right;
  return apply_binary(node.op, std::move(*left), std::move(*right), scope);
}

// Two finite operands can still overflow, as 1e308 * 10 does, and that is reported as an error.
// Negative zero, such as the product of 0 and -1, comes back as plain zero.
ExprResult number_result(std::string_view op, double x) {
  if (!std::isfinite(x)) return non_finite(op);
  return Value(x == 0.0 ? 0.0 : x);
}

// Accepts a step reference or a pending value. Everything else fails, including a collection that
// has already been resolved.
ExprResult apply_every(Value value, EvalScope& scope) {
  if (value.is_pending()) return pending_derived(value, "every", {});
  if (value.is_step()) return scope.step_every(value.as_step());
  return fail_text(".* applies to a repeated step");
}

ExprResult apply_unary(UnaryOp op, Value operand) {
  if (operand.is_pending()) return pending_derived(operand, op == UnaryOp::Not ? "!" : "-", {});
  if (op == UnaryOp::Not) return Value(!truthy(operand));
  if (!operand.is_number()) return needs_numbers("-", operand);
  if (!std::isfinite(operand.as_number())) return non_finite("-");
  // Negating 0 would give negative zero, so zero is returned as it is.
  return Value(operand.as_number() == 0.0 ? 0.0 : -operand.as_number());
}

ExprResult apply_binary(BinaryOp op, Value left, Value right, EvalScope& scope) {
  const std::string_view text = binary_op_text(op);
  // This catches operands that are themselves pending. Pending values nested in lists or objects
  // matter just for equality, which looks for them below.
  if (left.is_pending() || right.is_pending()) {
    std::vector<Value> operands;
    operands.push_back(std::move(left));
    operands.push_back(std::move(right));
    return pending_call(scope, text, std::move(operands));
  }
  switch (op) {
    case BinaryOp::Coalesce:
    case BinaryOp::Or:
    // evaluate_binary() has already returned the left side where it decides, so with no pending
    // operand the result is the right side.
    case BinaryOp::And: return right;
    case BinaryOp::Eq:
    case BinaryOp::Ne: {
      // A step is replaced by its result before comparing, so `==` compares what the step gave and
      // not the reference to it.
      if (auto s = settle_for_equality(scope, left); !s) return fail_text(std::move(s.error()));
      if (auto s = settle_for_equality(scope, right); !s) return fail_text(std::move(s.error()));
      // Settling can bring in a pending result, and a list such as [p, 1] can hide one. Comparing
      // now would give an answer before the value is known, so the comparison itself becomes
      // pending.
      if (value_has_pending(left) || value_has_pending(right)) {
        std::vector<Value> operands;
        operands.push_back(std::move(left));
        operands.push_back(std::move(right));
        return pending_call(scope, text, std::move(operands));
      }
      const bool equal = values_equal(left, right);
      return Value(op == BinaryOp::Eq ? equal : !equal);
    }
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge: {
      int order = 0;
      if (left.is_text() && right.is_text()) {
        // Text is ordered byte by byte, without regard to language or case: "B" sorts before "a".
        const int c = left.as_text().compare(right.as_text());
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
      } else {
        // Text against a number lands here too and fails on the operand that is not a number, the
        // left one being checked first.
        auto a = checked_number(text, left);
        if (!a) return fail_text(std::move(a.error()));
        auto b = checked_number(text, right);
        if (!b) return fail_text(std::move(b.error()));
        // Both numbers are finite, so NaN cannot turn up and be taken for equal.
        order = *a < *b ? -1 : *a > *b ? 1 : 0;
      }
      switch (op) {
        case BinaryOp::Lt: return Value(order < 0);
        case BinaryOp::Le: return Value(order <= 0);
        case BinaryOp::Gt: return Value(order > 0);
        default: return Value(order >= 0);
      }
    }
    default: break;
  }
  if (op == BinaryOp::Add && left.is_text() && right.is_text()) {
    // The scope is asked for the joined size before the left text grows: texts of 3 and 4 bytes
    // ask for 7.
    if (auto refusal = scope.value_refusal(left.as_text().size() + right.as_text().size()))
      return fail_text(std::move(*refusal));
    left.as_text() += right.as_text();
    return left;
  }
  auto a = checked_number(text, left);
  if (!a) return fail_text(std::move(a.error()));
  auto b = checked_number(text, right);
  if (!b) return fail_text(std::move(b.error()));
  switch (op) {
    case BinaryOp::Add: return number_result(text, *a + *b);
    case BinaryOp::Sub: return number_result(text, *a - *b);
    case BinaryOp::Mul: return number_result(text, *a * *b);
    // Division is what remains here. Without the zero test the quotient would be infinite or NaN
    // and be reported with the less helpful non-finite message; negative zero compares equal to
    // 0.0 and is caught too.
    default:
      if (*b == 0.0) return fail_text("division by zero");
      return number_result(text, *a / *b);
  }
}

// `expr` is a Field, Index or Every node; `lenient_last` turns a missing member at the outermost step
// into Missing (the left side of `??`).
ExprResult evaluate_path(const Expr& expr, EvalScope& scope, bool lenient_last) {
  // The steps from the outermost in; applied from the root outward.
  std::vector<const Expr*> steps;
  // For `a.b[0]` this collects the index node, then the field node, and stops at the name `a`. The
  // loop below runs backwards through that list, so `b` is read first and [0] last.
  const Expr* root = &expr;
  while (is_path(*root)) {
    steps.push_back(root);
    root = path_base(*root);
  }
  scope.open_reference();
  ExprResult value = [&]() -> ExprResult {
    // A root that is not a name, such as a function call, is evaluated in full and may open
    // references of its own.
    if (auto* n = std::get_if<NameNode>(&root->node)) return scope.lookup(n->name);
    return evaluate(*root, scope);
  }();
  // An error in the root or in a step ends the loop and is kept in `value`. k == 1 is the
  // outermost step, the one place where leniency applies.
  for (std::size_t k = steps.size(); value && k > 0; --k) {
    const Expr& step = *steps[k - 1];
    value = apply_step(step, std::move(*value), scope, lenient_last && k == 1);
  }
  // Reached on failure as well as success, which keeps it paired with open_reference(). An early
  // return from the loop would break that pairing.
  scope.close_reference(value.has_value());
  return value;
}

}  // namespace

// The phrases carry their article so that they fit straight into messages like "a list has no
// field". The views point at literals and stay valid for the whole run.
std::string_view kind_word(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Number: return "a number";
    case ValueKind::Text: return "text";
    case ValueKind::List: return "a list";
    case ValueKind::Object: return "an object";
    case ValueKind::File: return "a file";
    case ValueKind::Missing: return "a missing value";
    case ValueKind::Failed: return "a failed result";
    case ValueKind::Collection: return "a collection";
    case ValueKind::Pending: return "a pending value";
    case ValueKind::Step: return "a step";
  }
  return "a value";
}

bool truthy(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Missing: return false;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Number: return v.as_number() != 0.0;
    case ValueKind::Text: return !v.as_text().empty();
    case ValueKind::List: return !v.as_list().empty();
    case ValueKind::Object: return !v.as_object().empty();
    // Files, failed results, steps, pending values and collections are true, even an empty
    // collection. Operators must therefore test for pending before they ask this.
    default: return true;
  }
}

// Recurses through lists and objects, replacing steps in place, and gives up at the first step
// that has no result. What the scope returns for a step is not searched again, and a collection is
// returned as it came.
ExprResult settle_step_refs(EvalScope& scope, Value value) {
  switch (value.kind()) {
    case ValueKind::Step: return scope.step_result(value.as_step());
    case ValueKind::List:
      // Values without a step skip the walk and are handed back unchanged.
      if (!value_has_step(value)) return value;
      for (Value& item : value.as_list()) {
        auto settled = settle_step_refs(scope, std::move(item));
        if (!settled) return settled;
        item = std::move(*settled);
      }
      return value;
    case ValueKind::Object:
      if (!value_has_step(value)) return value;
      for (auto it = value.as_object().begin(); it != value.as_object().end(); ++it) {
        auto settled = settle_step_refs(scope, std::move(it.value()));
        if (!settled) return settled;
        it.value() = std::move(*settled);
      }
      return value;
    default: return value;
  }
}

ExprResult pending_call(EvalScope& scope, std::string_view op, std::vector<Value> values) {
  // The values are settled before the identity is taken, so it is built from the results of steps
  // and not from references to them. A value that cannot be settled fails the whole call.
  for (Value& v : values) {
    auto settled = settle_step_refs(scope, std::move(v));
    if (!settled) return settled;
    v = std::move(*settled);
  }
  auto identity = call_identity(op, values);
  if (!identity) return fail_text(std::move(identity.error()));
  return Value::pending(std::move(*identity));
}

// Builds on the identity of a single pending value. `p.x` is derived under "field" with the text
// "x" as its extra, so the name takes part in the new identity. Unlike pending_call(), nothing is
// settled here.
ExprResult pending_derived(const Value& pending, std::string_view op, const std::vector<Value>& extra) {
  auto identity = derived_identity(pending.as_pending(), op, extra);
  if (!identity) return fail_text(std::move(identity.error()));
  return Value::pending(std::move(*identity));
}

ExprResult apply_field(Value value, std::string_view name, EvalScope& scope) {
  switch (value.kind()) {
    case ValueKind::Object: {
      auto& members = value.as_object();
      auto it = members.find(name);
      if (it == members.end()) return fail_text("no field " + quote(name));
      // The value was passed in by value, so the member can be moved out and the rest dropped.
      return std::move(it.value());
    }
    case ValueKind::File: return file_field(value.as_file(), name);
    case ValueKind::Missing:
    // Missing and failed values pass through unchanged, so a longer path such as `m.x.y` stays
    // missing when `m` is.
    case ValueKind::Failed: return value;
    case ValueKind::Collection: {
      auto& c = value.as_collection();
      std::vector<CollectionEntry> kept;
      kept.reserve(c.entries.size());
      for (auto& entry : c.entries) {
        // The field is taken from each entry in turn, giving a collection of the fields. An entry
        // that is still a step is asked through the scope.
        auto field = entry.value.is_step() ? scope.step_field(entry.value.as_step(), name)
                                           : apply_field(std::move(entry.value), name, scope);
        if (!field) return field;
        // An entry whose field is missing is left out, so the result can be shorter and later
        // positions move up. An object without the field is an error instead and fails the whole
        // read.
        if (field->is_missing()) continue;
        kept.push_back(CollectionEntry{std::move(entry.key), std::move(*field)});
      }
      // Only the entries are replaced; the verdicts stay, so accepted() can still be applied to
      // the fields.
      c.entries = std::move(kept);
      return value;
    }
    case ValueKind::Pending:
      if (auto known = scope.check_pending_member(value, name); !known) return std::unexpected(std::move(known.error()));
      return pending_derived(value, "field", {Value(name)});
    case ValueKind::Step: return scope.step_field(value.as_step(), name);
    default: return fail_text(std::string(kind_word(value)) + " has no field " + quote(name));
  }
}

ExprResult apply_index(Value value, Value key, EvalScope& scope) {
  // Steps come before the pending test because the scope accepts a pending key.
  if (value.is_step()) return scope.step_index(value.as_step(), std::move(key));
  if (value.is_pending() || key.is_pending()) {
    // Only a text key on a pending value can be checked early against the names the scope may
    // know. A pending key, or a numeric one, goes straight into the pending call.
    if (value.is_pending() && key.is_text()) {
      if (auto known = scope.check_pending_member(value, key.as_text()); !known)
        return std::unexpected(std::move(known.error()));
    }
    std::vector<Value> operands;
    operands.push_back(std::move(value));
    operands.push_back(std::move(key));
    return pending_call(scope, "index", std::move(operands));
  }
  switch (value.kind()) {
    case ValueKind::List: {
      auto& items = value.as_list();
      if (!key.is_number())
        return fail_text("a list index must be a whole number, not " + std::string(kind_word(key)));
      const double k = key.as_number();
      if (!is_whole(k)) return fail_text("a list index must be a whole number, not " + format_number(k));
      // In a list of three, -1 selects the last item and 3 is outside.
      auto at = position_in(k, items.size());
      if (!at)
        return fail_text("index " + format_number(k) + " is outside a list of " +
                         std::to_string(items.size()));
      return std::move(items[*at]);
    }
    case ValueKind::Object: {
      // Keys are not converted: indexing an object with 1 does not look for "1" but fails.
      if (key.is_text()) {
        auto& members = value.as_object();
        auto it = members.find(key.as_text());
        if (it != members.end()) return std::move(it.value());
      }
      return fail_text("no entry " + value_repr(key));
    }
    case ValueKind::File: {
      const FileRef& file = value.as_file();
      // Files whose content is not JSON, or is a JSON text, number, boolean or null, drop through
      // to the message that they cannot be indexed.
      if (auto* json = std::get_if<JsonValue>(&file.content)) {
        // Only the selected member is converted, as indexing the converted content would give.
        if (json->is_object()) {
          if (key.is_text()) {
            if (const JsonValue* member = json->find(key.as_text())) return value_from_json(*member);
          }
          return fail_text("no entry " + value_repr(key));
        }
        if (json->is_list()) {
          const auto& items = json->as_list();
          if (!key.is_number()) {
            return fail_text("a list index must be a whole number, not " + std::string(kind_word(key)));
          }
          const double k = key.as_number();
          if (!is_whole(k)) return fail_text("a list index must be a whole number, not " + format_number(k));
          auto at = position_in(k, items.size());
          if (!at) {
            return fail_text("index " + format_number(k) + " is outside a list of " +
                             std::to_string(items.size()));
          }
          return value_from_json(items[*at]);
        }
      }
      return fail_text(file.name + " cannot be indexed");
    }
    case ValueKind::Missing:
    case ValueKind::Failed: return value;
    case ValueKind::Collection: {
      auto& entries = value.as_collection().entries;
      // Text selects an entry by its key and a whole number by its position, negative ones
      // counting from the end. Anything else, 1.5 included, is reported as an instance that does
      // not exist.
      if (key.is_text()) {
        if (auto at = collection_position(entries, key.as_text())) return std::move(entries[*at].value);
      } else if (key.is_number() && is_whole(key.as_number())) {
        if (auto at = position_in(key.as_number(), entries.size())) return std::move(entries[*at].value);
      }
      return fail_text("no instance " + value_repr(key));
    }
    default: return fail_text(std::string(kind_word(value)) + " cannot be indexed");
  }
}

// Each alternative of the node variant has a branch here, and the last `else` takes the remaining
// one, the function call. A new node type would land there too unless it gets its own branch.
ExprResult evaluate(const Expr& expr, EvalScope& scope) {
  return std::visit(
      [&](const auto& n) -> ExprResult {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LiteralNode>) {
          return std::visit(
              [](const auto& l) -> Value {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, NullLiteral>)
                  return Value(nullptr);
                else
                  return Value(l);
              },
              n.value);
        } else if constexpr (std::is_same_v<N, NameNode>) {
          // A bare name is looked up without opening a reference; just paths with at least one
          // step do that.
          return scope.lookup(n.name);
        } else if constexpr (std::is_same_v<N, FieldNode> || std::is_same_v<N, IndexNode> ||
                             std::is_same_v<N, EveryNode>) {
          // Strict reading is the rule; evaluate_binary() alone asks for leniency.
          return evaluate_path(expr, scope, false);
        } else if constexpr (std::is_same_v<N, UnaryNode>) {
          auto operand = evaluate(*n.operand, scope);
          if (!operand) return operand;
          return apply_unary(n.op, std::move(*operand));
        } else if constexpr (std::is_same_v<N, BinaryNode>) {
          return evaluate_binary(n, scope);
        } else {
          std::vector<Value> args;
          args.reserve(n.args.size());
          // Arguments are evaluated from left to right before the call, so an error in one ends
          // the call even if the function would not have needed it.
          for (const Expr& arg : n.args) {
            auto v = evaluate(arg, scope);
            if (!v) return v;
            args.push_back(std::move(*v));
          }
          return call_function(scope, n.function, std::move(args));
        }
      },
      expr.node);
}

}  // namespace zu::core

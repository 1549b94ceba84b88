/*
 * Carries out the built-in functions of the expression language. call_function() is the entry: it
 * checks the number of arguments, lets accepted() and facts() deal with pending values in their
 * own way, makes other calls pending when an argument is, and then hands over to one helper per
 * function. The helpers index their arguments without checking, so they rely on that count check
 * having run. Pending values hidden inside lists or objects are left for the helpers to find.
 * Failures come back as messages through function_fail().
 */
#include "core/expr/functions.hpp"

#include <cmath>

#include "core/expr/eval.hpp"
#include "core/json/json.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {
std::expected<double, std::string> number_argument(std::string_view name, const Value& value);


std::unexpected<std::string> function_fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Counts code points in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx. "é" as
// the bytes C3 A9 counts once, for C3. A letter followed by a separate combining mark counts as
// two.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The count is a minimum when `or_more` is set and the exact number otherwise.
struct Arity {
  std::size_t count;
  bool or_more;
};

Arity arity_of(ExprFunction f) {
  switch (f) {
    case ExprFunction::Concat:
    case ExprFunction::Max:
    case ExprFunction::Min: return {1, true};
    case ExprFunction::Contains:
    case ExprFunction::Join:
    case ExprFunction::Lookup: return {2, false};
    default: return {1, false};
  }
}

// Needs at least one argument, which the count check ensures. A mix of lists and texts fails, as
// does any other kind.
ExprResult concat_values(EvalScope& scope, std::vector<Value> args) {
  bool all_lists = true;
  bool all_texts = true;
  std::uint64_t bytes = 0;
  for (const Value& a : args) {
    all_lists = all_lists && a.is_list();
    all_texts = all_texts && a.is_text();
    bytes += value_bytes(a);
  }
  if (all_lists || all_texts) {
    // The scope is asked about the total before anything is joined, and not at all when the call
    // is going to fail on the kinds.
    if (auto refusal = scope.value_refusal(bytes)) return function_fail(std::move(*refusal));
  }
  if (all_lists) {
    // The first list is taken over and the others are moved onto its end: [1] and [2, 3] give [1,
    // 2, 3].
    ValueList out = std::move(args[0].as_list());
    for (std::size_t k = 1; k < args.size(); ++k) {
      auto& items = args[k].as_list();
      out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    return Value(std::move(out));
  }
  if (all_texts) {
    std::string out = std::move(args[0].as_text());
    for (std::size_t k = 1; k < args.size(); ++k) out += args[k].as_text();
    return Value(std::move(out));
  }
  return function_fail("concat() joins lists with lists or text with text");
}

ExprResult contains_value(EvalScope& scope, std::vector<Value> args) {
  Value& haystack = args[0];
  Value& needle = args[1];
  switch (haystack.kind()) {
    case ValueKind::Text:
      if (!needle.is_text()) return function_fail("contains() of text");
      // Empty text is found in every text, so contains("abc", "") is true.
      return Value(haystack.as_text().find(needle.as_text()) != std::string::npos);
    case ValueKind::List: {
      // The caller saw just the top level; here a pending value may sit inside the list. The call
      // turns pending even if an earlier item already matches.
      if (value_has_pending(haystack) || value_has_pending(needle)) {
        return pending_call(scope, "contains", std::move(args));
      }
      for (const Value& item : haystack.as_list()) {
        if (values_equal(item, needle)) return Value(true);
      }
      return Value(false);
    }
    // An object is searched by member name. A needle that is not text gives false here, whereas in
    // a text it is an error.
    case ValueKind::Object: return Value(needle.is_text() && haystack.find(needle.as_text()) != nullptr);
    default: return function_fail("contains() of " + std::string(kind_word(haystack)));
  }
}

ExprResult digest_of(EvalScope& scope, Value arg) {
  // Steps are settled first because their results may be pending, or hold pending values, and that
  // has to be known before the digest is taken.
  auto settled = settle_step_refs(scope, std::move(arg));
  if (!settled) return settled;
  if (value_has_pending(*settled)) {
    std::vector<Value> operands;
    operands.push_back(std::move(*settled));
    return pending_call(scope, "digest", std::move(operands));
  }
  auto json = value_to_json_if_resolved(*settled);
  if (!json) return step_hint_error();  // settled values hold neither steps nor pending values
  return Value(truncate_to_16(digest_value(*json)));
}

// Pending items are looked for before failed ones, so a list holding both gives a pending call. A
// failure in the list becomes a failed value, not an error message.
ExprResult join_values(EvalScope& scope, std::vector<Value> args) {
  if (!args[0].is_list() || !args[1].is_text()) return function_fail("join() takes a list and a separator");
  if (value_has_pending(args[0])) return pending_call(scope, "join", std::move(args));
  if (auto failure = first_failure(args[0])) return Value::failed(std::move(*failure));
  std::string out;
  const std::string& separator = args[1].as_text();
  // A flag is needed because testing `out` for emptiness would lose separators: ["", "x"] joined
  // with "," must give ",x".
  bool first = true;
  for (const Value& item : args[0].as_list()) {
    auto text = value_to_text(item);
    if (!text) return function_fail(std::move(text.error()));
    if (!first) out += separator;
    out += *text;
    first = false;
    // The length so far is passed after each item, not the growth: joining ["a", "b"] with ", "
    // asks for 1 and then 4.
    if (auto refusal = scope.value_refusal(out.size())) return function_fail(std::move(*refusal));
  }
  return Value(std::move(out));
}

// A key that is not text cannot match and gives the same message as an absent one.
ExprResult lookup_value(std::vector<Value> args) {
  if (!args[0].is_object()) return function_fail("lookup() needs a table");
  if (args[1].is_text()) {
    auto& members = args[0].as_object();
    auto it = members.find(args[1].as_text());
    if (it != members.end()) return std::move(it.value());
  }
  return function_fail(lookup_miss(args[1]));
}

ExprResult extreme(EvalScope& scope, ExprFunction f, std::vector<Value> args) {
  const std::string_view name = function_name(f);
  // A single list stands for its items, so max([3, 7]) and max(3, 7) both give 7. With several
  // arguments a list among them fails as not being a number.
  const bool one_list = args.size() == 1 && args[0].is_list();
  const ValueList& items = one_list ? args[0].as_list() : args;
  // The count check rules out a call without arguments, so this is reached by an empty list.
  if (items.empty()) return function_fail(std::string(name) + "() of nothing");
  for (const Value& item : items) {
    // Finds pending items inside a single list. `items` may refer into `args`, so nothing may read
    // it once `args` has been moved.
    if (item.is_pending()) return pending_call(scope, name, std::move(args));
  }
  double best = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    auto x = number_argument(name, items[k]);
    if (!x) return function_fail(std::move(x.error()));
    // The first item is taken without comparing, so the starting 0 never competes: max(-5, -2) is
    // -2.
    if (k == 0 || (f == ExprFunction::Max ? *x > best : *x < best)) best = *x;
  }
  // Negative zero is returned as plain zero, as in the arithmetic operators.
  return Value(best == 0.0 ? 0.0 : best);
}

ExprResult stem_of(const Value& v) {
  if (v.is_text()) return Value(path_stem(v.as_text()));
  if (v.is_file()) return Value(file_stem(v.as_file()));
  return function_fail("stem() needs a file or a path, not " + std::string(kind_word(v)));
}

}  // namespace

// Cuts by bytes, and shorter text is returned whole.
std::string truncate_to_16(std::string text) {
  if (text.size() > 16) text.resize(16);
  return text;
}

std::string lookup_miss(const Value& key) { return "lookup(): no entry " + value_repr(key); }

namespace {
std::expected<double, std::string> number_argument(std::string_view name, const Value& v) {
  if (!v.is_number())
    return function_fail(std::string(name) + " needs numbers, not " + std::string(kind_word(v)));
  if (!std::isfinite(v.as_number())) return function_fail(std::string(name) + " of a non-finite number");
  return v.as_number();
}
}  // namespace

// The directory is cut off first, so dots in it do not count, and then the last extension:
// "a/b.tar.gz" gives "b.tar". A name whose sole dot comes first, like ".env", gives empty text,
// and so does a path ending in a slash.
std::string path_stem(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return std::string(dot == std::string_view::npos ? last : last.substr(0, dot));
}

namespace {
// Texts are counted in characters, not bytes, and containers in items. A step reference is
// answered by the scope.
std::expected<std::uint64_t, std::string> length_of(const Value& v, EvalScope& scope) {
  switch (v.kind()) {
    case ValueKind::Text: return char_count(v.as_text());
    case ValueKind::List: return v.as_list().size();
    case ValueKind::Object: return v.as_object().size();
    case ValueKind::Collection: return v.as_collection().entries.size();
    case ValueKind::File: {
      const FileRef& file = v.as_file();
      if (auto* text = std::get_if<std::string>(&file.content)) return char_count(*text);
      // A JSON file is measured as its content would be. JSON numbers, booleans and null have no
      // length and fall through to the error.
      if (auto* json = std::get_if<JsonValue>(&file.content)) {
        if (json->is_text()) return char_count(json->as_text());
        if (json->is_list()) return json->as_list().size();
        if (json->is_object()) return json->as_object().size();
      }
      return function_fail("len() of a " + file.kind + " file");
    }
    case ValueKind::Step: {
      auto n = scope.step_length(v.as_step());
      if (!n) return function_fail(std::move(n.error()));
      return *n;
    }
    default: return function_fail("len() of " + std::string(kind_word(v)));
  }
}
}  // namespace

ExprResult facts_value(const Value& v) {
  if (!v.is_file()) return function_fail("facts() needs a file, not " + std::string(kind_word(v)));
  auto facts = file_value_facts(v.as_file());
  if (!facts) return function_fail(v.as_file().name + ": " + facts.error());
  return value_from_json(*facts);
}

// Keeps entries whose verdict is 0 and those without a verdict. With a at 0, b at 1 and c without
// one, a and c remain. A single -1 among the entries present makes the whole result pending;
// verdicts for keys that have no entry are ignored.
Value select_accepted(Collection c) {
  bool undecided = false;
  for (const auto& entry : c.entries) {
    auto it = c.verdicts.find(entry.key);
    if (it != c.verdicts.end() && it->second == -1) {
      undecided = true;
      break;
    }
  }
  if (undecided) {
    ValueIdentity identity;
    // The pending ids must be gathered before the collection is moved into the document below.
    for (const auto& entry : c.entries) collect_pending_ids(entry.value, identity.pending);
    JsonObject document;
    // The digest covers the whole collection, not just the undecided entries.
    document.emplace("accepted", value_to_json(Value(std::move(c)), true));
    identity.digest = digest_value(JsonValue(std::move(document)));
    return Value::pending(std::move(identity));
  }
  Collection kept;
  for (auto& entry : c.entries) {
    auto it = c.verdicts.find(entry.key);
    if (it == c.verdicts.end()) {
      kept.entries.push_back(std::move(entry));
    } else if (it->second == 0) {
      // The key is copied into the verdicts before the entry is moved; the other way round it
      // would be read from a moved-from entry.
      kept.verdicts.emplace(entry.key, 0);
      kept.entries.push_back(std::move(entry));
    }
  }
  return Value(std::move(kept));
}

namespace {
ExprResult apply_accepted(EvalScope& scope, Value v) {
  static constexpr std::string_view kNeedsCollection = "accepted() needs a collection of a repeated step";
  if (v.is_collection()) return select_accepted(std::move(v.as_collection()));
  if (v.is_pending()) return pending_derived(v, "accepted", {});
  if (v.is_step()) {
    auto result = scope.step_result(v.as_step());
    if (!result) {
      // The hint means that the step has no single result, so the caller is told what accepted()
      // needs instead. Other errors are passed on unchanged.
      if (result.error() == kStepHint) return function_fail(std::string(kNeedsCollection));
      return result;
    }
    if (result->is_collection()) return select_accepted(std::move(result->as_collection()));
  }
  return function_fail(std::string(kNeedsCollection));
}
}  // namespace

ExprResult call_function(EvalScope& scope, ExprFunction f, std::vector<Value> args) {
  const Arity arity = arity_of(f);
  // This has to come first, since everything after it reads args[0] and some helpers read args[1].
  if (args.size() < arity.count || (!arity.or_more && args.size() > arity.count)) {
    return function_fail(std::string(function_name(f)) + "() takes " + std::to_string(arity.count) +
                         (arity.or_more ? " or more" : "") + " values");
  }
  // Handled ahead of the general pending test because a pending argument here gives a derived
  // identity, not that of a call.
  if (f == ExprFunction::Accepted) return apply_accepted(scope, std::move(args[0]));
  if (f == ExprFunction::Facts) {
    if (args[0].is_pending()) return pending_derived(args[0], "facts", {});
    // Only in a scope that asks for it does facts() hand back a missing or failed argument;
    // elsewhere facts_value() refuses it.
    if (scope.facts_pass_unknown() && (args[0].is_missing() || args[0].is_failed()))
      return std::move(args[0]);
    return facts_value(args[0]);
  }
  // One pending argument is enough to make the call pending, and all the arguments go into its
  // identity.
  for (const Value& a : args) {
    if (a.is_pending()) return pending_call(scope, function_name(f), std::move(args));
  }
  switch (f) {
    case ExprFunction::Concat: return concat_values(scope, std::move(args));
    case ExprFunction::Contains: return contains_value(scope, std::move(args));
    case ExprFunction::Digest: return digest_of(scope, std::move(args[0]));
    case ExprFunction::Join: return join_values(scope, std::move(args));
    case ExprFunction::Len: {
      auto n = length_of(args[0], scope);
      if (!n) return function_fail(std::move(n.error()));
      // Numbers in the language are doubles, so the length is converted.
      return Value(static_cast<double>(*n));
    }
    case ExprFunction::Lookup: return lookup_value(std::move(args));
    case ExprFunction::Max:
    case ExprFunction::Min: return extreme(scope, f, std::move(args));
    case ExprFunction::Stem: return stem_of(args[0]);
    default: return function_fail("unknown function");
  }
}

}  // namespace zu::core

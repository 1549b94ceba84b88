/*
 * Checks the functions of the expression language, mostly by evaluating calls against the values
 * of names() and comparing canonical JSON or the refusal. Calls with pending arguments are
 * compared with identities built by hand, because their results cannot be known yet. Selecting
 * accepted entries, reading facts and taking a path's stem are also tested by calling the C++
 * functions directly. names() builds its values anew for each scope, so the tests share no state.
 */
#include "core/expr/functions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/value/identity.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using test::eval_text;
using test::json_of;
using test::list;
using test::obj;
using test::pend;

// The content parameter takes the type of the field itself, so a caller can pass text, parsed JSON
// or monostate for a file without content. The digest is the same for each file made here, and the
// digest test counts on its 64 letters c.
FileRef file_with(std::string name, std::string kind, decltype(FileRef::content) content) {
  FileRef f;
  f.digest = std::string(64, 'c');
  f.kind = std::move(kind);
  f.name = std::move(name);
  f.content = std::move(content);
  return f;
}

// Entries get the values 1, 2, 3 and so on in the order given, so a kept entry can be recognised
// by its number. In these tests verdict 0 accepts, a positive one rejects and -1 is undecided;
// nullopt records no verdict at all.
Collection judged(std::vector<std::pair<std::string, std::optional<std::int8_t>>> verdicts) {
  Collection c;
  double n = 1;
  for (auto& [key, verdict] : verdicts) {
    c.entries.push_back({key, Value(n++)});
    if (verdict) c.verdicts.emplace(key, *verdict);
  }
  return c;
}

// Several values come in pairs that differ in one respect. o and o2 hold the same fields in
// another order, with 1 and 1.0. p is pending itself, while lp is a known list with a pending
// element. c is fully judged and cu has an undecided entry. lf hides its failure one list deeper,
// and t3 has the text "3" as a key, to set against the number 3.
ValueObject names() {
  JsonObject doc;
  doc.emplace("a", 1);
  doc.emplace("b", 2);
  return obj({
      {"l", list({10, 20, 30})},
      {"o", Value(obj({{"a", 1}, {"s", "x"}}))},
      {"o2", Value(obj({{"s", "x"}, {"a", 1.0}}))},
      {"t3", Value(obj({{"3", "three"}}))},
      {"mixed", list({1, "b", nullptr})},
      {"empty", Value(ValueList())},
      {"lf", list({1, list({Value::failed("inner broke")})})},
      {"lp", list({1, pend("draw[0]")})},
      {"ll", list({list({1})})},
      {"la", list({1, "a"})},
      {"ls", list({Value::step({1})})},
      {"m", Value::missing()},
      {"f", Value::failed("boom")},
      {"p", pend("draw[0]")},
      {"s", Value::step({1})},
      {"inf", std::numeric_limits<double>::infinity()},
      {"c", Value(judged({{"a", 0}, {"b", 1}, {"c", std::nullopt}, {"d", 2}}))},
      {"cu", Value(judged({{"a", 0}, {"b", -1}}))},
      {"txt", Value(file_with("notes.txt", "text/plain", std::string("héllo")))},
      {"jstr", Value(file_with("s.json", "json", JsonValue("héllo")))},
      {"jarr",
       Value(file_with("a.json", "json", JsonValue(JsonList{JsonValue(1), JsonValue(2), JsonValue(3)})))},
      {"jobj", Value(file_with("o.json", "json", JsonValue(std::move(doc))))},
      {"jnum", Value(file_with("n.json", "json", JsonValue(5)))},
      {"img", Value(file_with("dir/photo.final.png", "image/png", std::monostate{}))},
      {"sizes", Value(obj({{"large", 1024}}))},
  });
}

struct FunctionCase {
  std::string expr;
  std::string expected;  // canonical JSON, or "!" and the message
};

// Text is counted in characters, so 'héllo' has length 5 although é takes two bytes in UTF-8, and
// a file with text or JSON content is counted by that content. A collection counts its entries
// whatever their verdicts. join writes null as empty text, which gives 1-b- for the mixed list,
// and a failed element makes the whole result that failure, even from a nested list. contains
// refuses a number sought in text but answers false for a number sought in an object.
TEST(ExprFunctions, EachFunctionOverItsKinds) {
  // max and min spread a list only when it is the single argument: max(l) is 30, while max(l, 1)
  // refuses the list. stem drops the directories and then what follows the last dot, so
  // dir/photo.final.png gives photo.final and .env gives empty text. lookup does not convert keys,
  // so 3 misses the entry "3". accepted(c) keeps a, with verdict 0, and c, with none, and drops b
  // and d, whose verdicts are 1 and 2.
  const std::vector<FunctionCase> cases = {
      // Counts come first, before any pending rule.
      {"len()", "!len() takes 1 values"},
      {"len(l, l)", "!len() takes 1 values"},
      {"len(p, p)", "!len() takes 1 values"},
      {"max()", "!max() takes 1 or more values"},
      {"concat()", "!concat() takes 1 or more values"},
      {"contains(l)", "!contains() takes 2 values"},
      {"accepted(c, c)", "!accepted() takes 1 values"},
      // len
      {"len('héllo')", "5"},
      {"len(l)", "3"},
      {"len(o)", "2"},
      {"len(c)", "4"},
      {"len(txt)", "5"},
      {"len(jstr)", "5"},
      {"len(jarr)", "3"},
      {"len(jobj)", "2"},
      {"len(jnum)", "!len() of a json file"},
      {"len(img)", "!len() of a image/png file"},
      {"len(null)", "!len() of null"},
      {"len(true)", "!len() of a boolean"},
      {"len(3)", "!len() of a number"},
      {"len(m)", "!len() of a missing value"},
      {"len(f)", "!len() of a failed result"},
      {"len(s)", "!" + std::string(kStepHint)},
      // concat
      {"concat(l, l)", "[10,20,30,10,20,30]"},
      {"concat('a', 'b', 'c')", "\"abc\""},
      {"concat(l)", "[10,20,30]"},
      {"concat(l, 'a')", "!concat() joins lists with lists or text with text"},
      {"concat(5)", "!concat() joins lists with lists or text with text"},
      {"concat(m)", "!concat() joins lists with lists or text with text"},
      // contains
      {"contains('abc', '')", "true"},
      {"contains('abc', 'bc')", "true"},
      {"contains('abc', 'x')", "false"},
      {"contains('abc', 1)", "!contains() of text"},
      {"contains(o, 'a')", "true"},
      {"contains(o, 'zz')", "false"},
      {"contains(o, 1)", "false"},
      {"contains(5, 5)", "!contains() of a number"},
      {"contains(m, 5)", "!contains() of a missing value"},
      {"contains(l, 20)", "true"},
      {"contains(l, '20')", "false"},
      {"contains(ls, s)", "true"},
      // join
      {"join(mixed, '-')", "\"1-b-\""},
      {"join(empty, ',')", "\"\""},
      {"join(l, '')", "\"102030\""},
      {"join(lf, ',')", "{\"failed\":\"inner broke\"}"},
      {"join('ab', '')", "!join() takes a list and a separator"},
      {"join(l, 1)", "!join() takes a list and a separator"},
      {"join(ls, ',')", "!" + std::string(kStepHint)},
      // max and min
      {"max(empty)", "!max() of nothing"},
      {"min(empty)", "!min() of nothing"},
      {"max(2, 7, 3)", "7"},
      {"max(l)", "30"},
      {"min(l)", "10"},
      {"max(3)", "3"},
      {"min(0, -1)", "-1"},
      {"max(-0, -1)", "0"},
      {"max(la)", "!max needs numbers, not text"},
      {"max(ll)", "!max needs numbers, not a list"},
      {"max(l, 1)", "!max needs numbers, not a list"},
      {"min(inf, 1)", "!min of a non-finite number"},
      {"min(1, m)", "!min needs numbers, not a missing value"},
      // stem
      {"stem('dir/photo.final.png')", "\"photo.final\""},
      {"stem('.env')", "\"\""},
      {"stem('dir/')", "\"\""},
      {"stem('notes')", "\"notes\""},
      {"stem('notes.')", "\"notes\""},
      {"stem('b.tar.gz')", "\"b.tar\""},
      {"stem(img)", "\"photo.final\""},
      {"stem(3)", "!stem() needs a file or a path, not a number"},
      // lookup
      {"lookup(sizes, 'large')", "1024"},
      {"lookup(sizes, 'small')", "!lookup(): no entry 'small'"},
      {"lookup(t3, 3)", "!lookup(): no entry 3"},
      {"lookup(t3, '3')", "\"three\""},
      {"lookup(l, 'a')", "!lookup() needs a table"},
      // facts outside the expansion scope
      {"facts(m)", "!facts() needs a file, not a missing value"},
      {"facts(f)", "!facts() needs a file, not a failed result"},
      {"facts('x.png')", "!facts() needs a file, not text"},
      {"facts(img)", "!dir/photo.final.png: dir/photo.final.png has no local copy"},
      // accepted
      {"accepted(c)", "{\"collection\":[[\"a\",1],[\"c\",3]]}"},
      {"accepted(l)", "!accepted() needs a collection of a repeated step"},
      {"accepted(s)", "!accepted() needs a collection of a repeated step"},
      {"accepted(m)", "!accepted() needs a collection of a repeated step"},
  };
  for (const auto& c : cases) {
    // A new scope for each case keeps one evaluation from affecting the next.
    test::NameScope scope(names());
    auto v = eval_text(c.expr, scope);
    EXPECT_EQ(v ? json_of(*v) : "!" + v.error(), c.expected) << c.expr;
  }
}

// Values that are equal in canonical form must have equal digests, so neither the order of fields
// nor 1 against 1.0 may show.
TEST(ExprFunctions, DigestIsSixteenHexOfTheCanonicalForm) {
  test::NameScope scope(names());
  auto a = eval_text("digest(o)", scope);
  auto b = eval_text("digest(o2)", scope);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->as_text(), b->as_text());
  // The expected value is computed from JSON text and cut to 16 characters, which ties the
  // function to the digest used for stored values.
  EXPECT_EQ(a->as_text(), digest_value(parse_json("{\"s\":\"x\",\"a\":1}").value()).substr(0, 16));
  EXPECT_EQ(a->as_text().size(), 16u);
  auto file = eval_text("digest(img)", scope);
  ASSERT_TRUE(file);
  // A file is digested as an object with its digest under "file". The result is therefore not the
  // first 16 characters of the file's own digest, as the next check confirms.
  EXPECT_EQ(file->as_text(),
            digest_value(parse_json("{\"file\":\"" + std::string(64, 'c') + "\"}").value()).substr(0, 16));
  EXPECT_NE(file->as_text(), std::string(16, 'c'));
  // A step reference has no canonical form of its own, so digest refuses it, also when it sits
  // inside a list.
  EXPECT_EQ(eval_text("digest(s)", scope).error(), kStepHint);
  EXPECT_EQ(eval_text("digest(ls)", scope).error(), kStepHint);
}

// The functions differ in how deep they look for pending values: those that need the elements wait
// for a list such as lp, while len and concat can work with the list as it stands.
TEST(ExprFunctions, PendingArgumentsMakePendingCalls) {
  auto identity = [](std::string_view text) {
    test::NameScope scope(names());
    auto v = eval_text(text, scope);
    // A call that did not become pending is reported with its result, and the empty identity
    // returned then cannot pass for the expected one.
    EXPECT_TRUE(v && v->is_pending()) << text << ": " << (v ? json_of(*v) : v.error());
    return v && v->is_pending() ? v->as_pending() : ValueIdentity{};
  };
  const Value p = pend("draw[0]");
  const Value lp = list({1, p});
  // The identity covers the function's name and its arguments in order, so the same argument under
  // another function gives a different one.
  EXPECT_EQ(identity("len(p)"), *call_identity("len", {p}));
  EXPECT_EQ(identity("contains('abc', p)"), *call_identity("contains", {Value("abc"), p}));
  EXPECT_EQ(identity("contains(lp, 1)"), *call_identity("contains", {lp, Value(1)}));
  // The sought value counts as well: l is fully known, but whether it contains lp depends on the
  // pending element.
  EXPECT_EQ(identity("contains(l, lp)"), *call_identity("contains", {list({10, 20, 30}), lp}));
  EXPECT_EQ(identity("join(lp, ',')"), *call_identity("join", {lp, Value(",")}));
  EXPECT_EQ(identity("max(lp)"), *call_identity("max", {lp}));
  EXPECT_EQ(identity("min(1, p)"), *call_identity("min", {Value(1), p}));
  EXPECT_EQ(identity("digest(lp)"), *call_identity("digest", {lp}));
  EXPECT_EQ(identity("stem(p)"), *call_identity("stem", {p}));
  // These two derive from the identity of their one argument, unlike the calls above, so the
  // expected identity is built differently.
  EXPECT_EQ(identity("facts(p)"), *derived_identity(p.as_pending(), "facts", {}));
  EXPECT_EQ(identity("accepted(p)"), *derived_identity(p.as_pending(), "accepted", {}));
  // A step reference among the arguments of a pending call is the step hint in a prompt.
  test::NameScope scope(names());
  EXPECT_EQ(eval_text("concat(p, s)", scope).error(), kStepHint);
  // A pending value inside a list is not a top-level pending argument.
  EXPECT_EQ(eval_text("concat(lp, lp)", scope).has_value(), true);
  // The number of elements is known before their values are, so the answer is 2 and not a pending
  // call.
  EXPECT_EQ(eval_text("len(lp)", scope).value().as_number(), 2);
}

TEST(ExprFunctions, AcceptedKeepsJudgedEntriesOrWaitsForUndecided) {
  // Of the five entries b and d are rejected; a and e are accepted, and c has no verdict and is
  // kept as well.
  Collection c = judged({{"a", 0}, {"b", 1}, {"c", std::nullopt}, {"d", 2}, {"e", 0}});
  Value kept = select_accepted(c);
  ASSERT_TRUE(kept.is_collection());
  const auto& entries = kept.as_collection().entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "a");
  EXPECT_EQ(entries[1].key, "c");
  EXPECT_EQ(entries[2].key, "e");
  // The entry keeps the value it had in fifth place; filtering does not number the values again.
  EXPECT_EQ(entries[2].value.as_number(), 5);
  const auto& verdicts = kept.as_collection().verdicts;
  // The verdicts of a and e remain. The entry c is kept without being given one, so unjudged stays
  // distinct from accepted.
  EXPECT_EQ(verdicts.size(), 2u);
  EXPECT_FALSE(verdicts.contains("c"));

  // Undecided: pending even though every value is known; digest over the whole unfiltered collection.
  Collection undecided = judged({{"a", 0}, {"b", -1}});
  // This entry has no verdict and would be kept; it is here to give the collection a pending
  // value. The undecided verdict of b is what holds up the selection.
  undecided.entries.push_back({"z", pend("judge[z]")});
  Value waiting = select_accepted(undecided);
  ASSERT_TRUE(waiting.is_pending());
  // The set names what the entries' values wait for, while an undecided verdict adds no name to
  // it.
  EXPECT_EQ(waiting.as_pending().pending, PendingSet{"judge[z]"});
  JsonObject doc;
  doc.emplace("accepted", value_to_json(Value(undecided), true));
  EXPECT_EQ(waiting.as_pending().digest, digest_value(JsonValue(std::move(doc))));

  Value no_pending = select_accepted(judged({{"a", -1}}));
  // A pending result may thus have nothing listed to wait for, so an empty set must not be read as
  // a sign that the value is known.
  ASSERT_TRUE(no_pending.is_pending());
  EXPECT_TRUE(no_pending.as_pending().pending.empty());
  // A verdict for a key that has no entry does not count.
  Collection stray = judged({{"a", 0}});
  // Undecided verdicts are looked up through the entries; scanning the verdict map instead would
  // make this collection wait for good.
  stray.verdicts.emplace("gone", -1);
  EXPECT_TRUE(select_accepted(stray).is_collection());
}

TEST(ExprFunctions, FactsReadsTheLocalCopy) {
  // The width and height expected below are read from these bytes, so the array and those checks
  // have to change together.
  static const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                                       0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
                                       0x08, 0x02, 0x00, 0x00, 0x00, 0x36, 0x88, 0x49, 0xd6, 0x00, 0x00, 0x00,
                                       0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0x0f, 0x06, 0x0c,
                                       0x28, 0x14, 0x00, 0xbc, 0x58, 0x11, 0xef, 0x53, 0xc9, 0xfe, 0xb8, 0x00,
                                       0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The process id keeps test processes that run at the same time from writing to the same file.
  const auto path =
      std::filesystem::temp_directory_path() / ("expr_facts_" + std::to_string(::getpid()) + ".png");
  {
    // The stream lives in a block of its own so that it is closed, and its bytes are written out,
    // before the facts are read.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  FileRef file = file_with("pic.png", "image/png", std::monostate{});
  // The local path is what facts needs: without one it refuses the file, as the case with img
  // shows.
  file.path = path.string();
  auto facts = facts_value(Value(file));
  // Removed before the first assertion, so a failing test leaves no file behind. The second read
  // below also depends on the file being gone.
  std::filesystem::remove(path);
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_TRUE(facts->is_object());
  EXPECT_EQ(facts->find("width")->as_number(), 2);
  EXPECT_EQ(facts->find("height")->as_number(), 3);
  // The size is that of the file as written, so the whole array has to reach the disk.
  EXPECT_EQ(facts->find("bytes")->as_number(), sizeof kPng);

  // The same reference is read again and now fails, so facts are taken from the disk at each call
  // and not remembered. The message gives the file's name and not its temporary path.
  auto gone = facts_value(Value(file));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "pic.png: cannot read pic.png: no such file");
}

TEST(ExprFunctions, PathStemAndTruncation) {
  // The last slash is found first and the last dot after it, so c.d.e loses only .e.
  EXPECT_EQ(path_stem("a/b/c.d.e"), "c.d");
  EXPECT_EQ(path_stem("/x"), "x");
  EXPECT_EQ(path_stem(""), "");
  EXPECT_EQ(truncate_to_16(std::string(64, 'f')), std::string(16, 'f'));
  // A null key is written None in messages, in the same style as the True of a boolean key.
  EXPECT_EQ(lookup_miss(Value(nullptr)), "lookup(): no entry None");
}

}  // namespace
}  // namespace zu::core

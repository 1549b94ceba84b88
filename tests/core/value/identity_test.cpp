/*
 * Pins the digests that identify calls, references and what is derived from them, by hashing the
 * expected canonical JSON spelled out in each test. An identity is a digest plus a set of pending
 * ids: a call unites the sets found in its arguments, while a derived identity keeps only its
 * base's set. Member order, number form and file names leave a digest unchanged; operation name
 * and argument order change it. A step among the arguments is refused with a hint.
 */
#include "core/value/identity.hpp"

#include <gtest/gtest.h>

namespace zu::core {
namespace {

// The caller picks the digest, so that a test can write it into the text it expects to be hashed.
Value identity_pending_on(std::string digest, std::initializer_list<std::string> ids) {
  return Value::pending(ValueIdentity{std::move(digest), PendingSet(ids.begin(), ids.end())});
}

TEST(CallIdentity, DigestsTheCanonicalDocument) {
  const auto id = call_identity("len", {Value("abc")});
  ASSERT_TRUE(id);
  // The hashed text has sorted keys and no spaces, and a call without arguments still writes an
  // empty list.
  EXPECT_EQ(id->digest, sha256_hex(R"({"args":["abc"],"op":"len"})"));
  EXPECT_TRUE(id->pending.empty());
  EXPECT_EQ(call_identity("f", {}).value().digest, sha256_hex(R"({"args":[],"op":"f"})"));
}

TEST(CallIdentity, StableUnderMemberOrderAndNumberForm) {
  // The two objects hold equal members, inserted in opposite order and with 1 against 1.0 and 2.0
  // against 2; both must reach the same canonical text.
  ValueObject ab;
  ab.emplace("a", 1);
  ab.emplace("b", ValueList{2.0, "x"});
  ValueObject ba;
  ba.emplace("b", ValueList{2, "x"});
  ba.emplace("a", 1.0);
  const auto x = call_identity("op", {Value(ab), 2.0});
  const auto y = call_identity("op", {Value(ba), 2});
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->digest, y->digest);
  EXPECT_NE(x->digest, call_identity("op", {Value(ab), 2.5}).value().digest);
  EXPECT_NE(x->digest, call_identity("other", {Value(ab), 2}).value().digest);
  // Argument order matters.
  EXPECT_NE(call_identity("op", {1, 2}).value().digest, call_identity("op", {2, 1}).value().digest);
}

TEST(CallIdentity, FilesEnterByDigest) {
  FileRef f;
  f.digest = std::string(64, 'c');
  f.name = "a.png";
  // The copy differs in name and path only. Neither is in the hashed text, so the same content
  // under another name gives the same call.
  FileRef g = f;
  g.name = "elsewhere/b.png";
  g.path = "/tmp/b.png";
  EXPECT_EQ(call_identity("op", {Value(f)}).value().digest, call_identity("op", {Value(g)}).value().digest);
  EXPECT_EQ(call_identity("op", {Value(f)}).value().digest,
            sha256_hex(R"({"args":[{"file":")" + f.digest + R"("}],"op":"op"})"));
}

TEST(CallIdentity, RefusesSteps) {
  // The step sits inside a list, so the check has to look below the top level of the arguments.
  const auto r = call_identity("op", {1, ValueList{Value::step({5})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this names a step; take its result, e.g. .outputs.image or .facts.verdict");
}

TEST(CallIdentity, PendingArgumentsEnterByDigestAndUniteTheirIds) {
  const std::string db(64, 'b'), da(64, 'a');
  // The sets {b} and {a, b} unite to {a, b}, the second one found inside a list. The hashed text
  // holds the two pending digests and none of the ids.
  const auto id =
      call_identity("join", {identity_pending_on(db, {"b"}), ValueList{identity_pending_on(da, {"a", "b"})}});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pending, (PendingSet{"a", "b"}));
  EXPECT_EQ(id->digest, sha256_hex(R"({"args":[{"pending":")" + db + R"("},[{"pending":")" + da +
                                   R"("}]],"op":"join"})"));
}

TEST(RefIdentity, ReferenceTextDefaultsToTheId) {
  const auto x = ref_identity("x");
  EXPECT_EQ(x.digest, sha256_hex(R"({"ref":"x"})"));
  EXPECT_EQ(x.pending, PendingSet{"x"});
  // The second argument replaces the text that is hashed, while the pending set still names the id
  // "x".
  const auto y = ref_identity("x", "y");
  EXPECT_EQ(y.digest, sha256_hex(R"({"ref":"y"})"));
  EXPECT_EQ(y.pending, PendingSet{"x"});
}

TEST(DerivedIdentity, KeepsTheBaseSet) {
  const auto base = ref_identity("inst-1");
  // The base enters by its digest under "of", and an empty extra list is still written out.
  const auto plain = derived_identity(base, "field", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->digest, sha256_hex(R"({"extra":[],"of":")" + base.digest + R"(","op":"field"})"));
  EXPECT_EQ(plain->pending, base.pending);

  const std::string dp(64, 'f');
  // The extra value's digest enters the hashed text, but its id inst-2 does not join the pending
  // set; this differs from a call, which unites the sets of its arguments.
  const auto with_pending = derived_identity(base, "index", {identity_pending_on(dp, {"inst-2"}), "k"});
  ASSERT_TRUE(with_pending);
  EXPECT_EQ(with_pending->pending, PendingSet{"inst-1"});
  EXPECT_EQ(with_pending->digest, sha256_hex(R"({"extra":[{"pending":")" + dp + R"("},"k"],"of":")" +
                                             base.digest + R"(","op":"index"})"));

  EXPECT_EQ(derived_identity(base, "x", {Value::step({1})}).error(), kStepHint);
}

}  // namespace
}  // namespace zu::core

// Output files resolved and kept (a swap after the check cannot smuggle another file in), result
// acceptance against the declared ports, facts and marks, and the wording of unreadable answers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "runtime/executor/node_error.hpp"
#include "runtime/executor/output_files.hpp"
#include "runtime/executor/result_acceptance.hpp"
#include "runtime/store/read_whole.hpp"
#include "step_rig.hpp"

namespace zu::testing {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;

// Follows a node's answer from raw JSON to kept results. An answer is first read into a RunResult,
// or its broken shape is put into words; acceptance then checks it against the declared ports and
// the run's files, facts and marks; and each output file is checked once when accepted and again
// when stored, since the work dir may change in between. The last test covers the other way a step
// can end, with an error answer turned into a failed attempt. Tests compare whole messages, so
// rewording a refusal means changing them too.
JsonValue json(std::string_view text) { return *core::parse_json(text); }

// Gives each test a work dir with two plain files, a link that stays inside and a link to a file
// outside. Accepting and storing are separate calls, which lets a test change the folder between
// them.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = rig_.root() / "work-1";
    fs::create_directories(work_ / "sub");
    write(work_ / "a.png", "picture");
    write(work_ / "sub" / "b.xyz", "odd");
    write(rig_.root() / "outside.txt", "secret");
    // The target is relative, so it resolves against the work dir the link sits in.
    fs::create_symlink("a.png", work_ / "in-link");
    fs::create_symlink(rig_.root() / "outside.txt", work_ / "out-link");
  }
  static void write(const fs::path& p, std::string_view bytes) { std::ofstream(p) << bytes; }
  // A pending file for port "out" at "s/out". Without a kind, acceptance has to work one out from
  // the path.
  rt::PendingOutputFile work(std::string path, std::optional<std::string> kind = std::nullopt) {
    return {"s/out", "out", std::nullopt, rt::OutputValue(rt::WorkOutput{std::move(path), std::move(kind)})};
  }
  StepRig rig_;
  fs::path work_;
  rt::RunFileTable files_;
};

TEST_F(OutputFiles, WorkPathsInsideAndOut) {
  struct Case {
    std::string path;
    std::string expected;  // the kind, or the refusal
  };
  const std::string outside = " is not a file inside the work dir";
  // Known extensions give a kind and others become "file". "../work-1/a.png" leads back to a real
  // file inside, yet it is refused for leaving the work dir on the way. Folders, the work dir
  // itself, an empty path and a missing file share the same refusal.
  std::vector<Case> cases = {
      {"./a.png", "image/png"},
      {"sub/b.xyz", "file"},
      {"in-link", "file"},  // the link's target is what is kept; the kind comes from the path given
      {"out-link", "output out: out-link" + outside},
      {"../work-1/a.png", "output out: ../work-1/a.png" + outside},
      {"/etc/passwd", "output out: /etc/passwd" + outside},
      {"", "output out: " + outside},
      {"sub", "output out: sub" + outside},
      {".", "output out: ." + outside},
      {"missing.png", "output out: missing.png" + outside},
  };
  for (const auto& c : cases) {
    auto accepted = rt::accept_output_file(work_, files_, work(c.path));
    if (accepted) {
      const auto& source = std::get<rt::AcceptedOutputFile::WorkFile>(accepted->source);
      EXPECT_EQ(source.kind, c.expected) << c.path;
    } else {
      EXPECT_EQ(accepted.error(), c.expected) << c.path;
    }
  }
  // A kind the node states wins over the extension, which alone would give "file" for this path.
  auto given = rt::accept_output_file(work_, files_, work("sub/b.xyz", "model/gltf-binary"));
  ASSERT_TRUE(given);
  EXPECT_EQ(std::get<rt::AcceptedOutputFile::WorkFile>(given->source).kind, "model/gltf-binary");
}

TEST_F(OutputFiles, WhatIsStoredIsTheFileThatWasChecked) {
  // A process the node left swaps a link to a file outside in after the check.
  auto accepted = rt::accept_output_file(work_, files_, work("a.png"));
  ASSERT_TRUE(accepted);
  // The path still has the accepted name but now leads outside, so storing has to look again and
  // cannot rely on the earlier check.
  fs::remove(work_ / "a.png");
  fs::create_symlink(rig_.root() / "outside.txt", work_ / "a.png");
  auto stored = rt::store_output_file(*accepted, {}, rig_.store());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, rt::StoreError::Kind::Message);
  EXPECT_EQ(stored.error().message(), "output out: a.png is not a file inside the work dir");
  // The refusal alone is not enough: the outside file's 6 bytes must not have reached the store
  // either.
  EXPECT_FALSE(rt::has_stored_file(rig_.store(), core::sha256_hex("secret"), 6));

  // A FIFO swapped in is refused at once rather than waited on.
  auto second = rt::accept_output_file(work_, files_, work("sub/b.xyz"));
  ASSERT_TRUE(second);
  fs::remove(work_ / "sub" / "b.xyz");
  // A plain open of a FIFO for reading blocks until someone writes to it, so a careless store
  // would hang the test here.
  ASSERT_EQ(::mkfifo((work_ / "sub" / "b.xyz").c_str(), 0600), 0);
  auto fifo = rt::store_output_file(*second, {}, rig_.store());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "output out: sub/b.xyz is not a file inside the work dir");

  // A folder of the path swapped for a link is refused too.
  write(work_ / "sub2.txt", "x");
  fs::create_directories(work_ / "d");
  write(work_ / "d" / "f.txt", "inner");
  auto third = rt::accept_output_file(work_, files_, work("d/f.txt"));
  ASSERT_TRUE(third);
  // The file named last is a regular one this time and only a folder above it is a link, so
  // checking the last part of the path alone would let it through.
  fs::rename(work_ / "d", work_ / "d-moved");
  fs::create_directories(rig_.root() / "elsewhere");
  write(rig_.root() / "elsewhere" / "f.txt", "not yours");
  fs::create_symlink(rig_.root() / "elsewhere", work_ / "d");
  EXPECT_FALSE(rt::store_output_file(*third, {}, rig_.store()));
  EXPECT_FALSE(rt::has_stored_file(rig_.store(), core::sha256_hex("not yours"), 9));
}

TEST_F(OutputFiles, RunFilesAndTheAnnotationsDocument) {
  core::FileRef held = rig_.stored_file("held", "h.png", "image/png");
  files_.insert_file_ref(held);
  // The reference claims a wrong kind and a wrong size. Only its digest is used; kind and size
  // come from the run's own table, 4 bytes for "held", and the name becomes the output's.
  rt::FileRef named;
  named.digest = held.digest;
  named.kind = "text/plain";
  named.size = 999;
  rt::PendingOutputFile by_digest{"s/out", "out", std::nullopt, rt::OutputValue(rt::StoredOutput{named})};
  auto accepted = rt::accept_output_file(work_, files_, by_digest);
  ASSERT_TRUE(accepted);
  auto value = rt::store_output_file(*accepted, {}, rig_.store());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_file().kind, "image/png");
  EXPECT_EQ(value->as_file().size, 4u);
  EXPECT_EQ(value->as_file().name, "s/out");

  // A well-formed digest that was never entered in the run's table.
  named.digest = std::string(64, '7');
  EXPECT_EQ(rt::accept_output_file(work_, files_, {"s/out", "out", std::nullopt, rt::OutputValue(rt::StoredOutput{named})})
                .error(),
            "output out names a file this run was not handed");

  core::JsonList marks = {json(R"({"shape":"point","at":[0.5,0.5]})"), json(R"({"shape":"box","box":[0,0,1,1]})")};
  // A pending file without an output value stands for the annotations document, whose content
  // comes from the marks passed when it is stored.
  auto document = rt::accept_output_file(work_, files_, {"s/annotations", "annotations", std::nullopt, std::nullopt});
  ASSERT_TRUE(document);
  auto kept = rt::store_output_file(*document, marks, rig_.store());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->as_file().kind, "annotations");
  auto text = rt::read_whole_file(*rt::digest_path(rig_.store(), kept->as_file().digest));
  auto parsed = core::parse_json(*text);
  ASSERT_TRUE(parsed);
  // "annotations" would sort before "kind", so this shows that the document keeps the order it was
  // written in.
  EXPECT_EQ(parsed->as_object().begin()->first, "kind");
  EXPECT_EQ(parsed->as_object().at("annotations").as_list().size(), 2u);
}

// An answer that reads as a RunResult, or the reader's error.
rt::RunResult read(std::string_view text) {
  // A failed read is reported here and yields an empty result, so the caller's loop goes on to its
  // other cases.
  auto result = rt::read_run_result(json(text));
  EXPECT_TRUE(result) << text;
  return result ? *result : rt::RunResult{};
}

TEST_F(OutputFiles, AcceptanceAgainstTheDeclaredPorts) {
  rt::InstanceContext context = StepRig::context("image.resize", "r#1");
  // The spec is shared and const, so a copy gets the new ports. Only image is required; the "?"
  // makes the others optional, and they cover a list, a keyed collection and the annotations.
  auto spec = std::make_shared<core::NodeSpec>(*context.node_type);
  spec->name = "shots";
  spec->outputs.clear();
  spec->outputs.insert({"image", *core::parse_port_type("image")});
  spec->outputs.insert({"frames", *core::parse_port_type("image[]?")});
  spec->outputs.insert({"byname", *core::parse_port_type("image{}?")});
  spec->outputs.insert({"annotations", *core::parse_port_type("annotations?")});
  context.node_type = spec;
  struct Case {
    const char* answer;
    std::string expected;  // outputs' ports joined, or the refusal
  };
  // Undeclared ports are refused even when null, and are listed in sorted order. In the accepted
  // answer nothing names the annotations port: the marks alone fill it. A bad mark is named by its
  // index, here the second with its 2 outside 0 to 1.
  std::vector<Case> cases = {
      {R"({"outputs":{"image":{"work_path":"a.png"}}})", "image"},
      {R"({"outputs":{"image":{"work_path":"a.png"},"frames":{"list":[{"work_path":"a.png"},{"work_path":"sub/b.xyz"}]},
          "byname":{"collection":[["x",{"work_path":"a.png"}]]}},"marks":[{"shape":"point","at":[0.1,0.2]}]})",
       "image,frames,byname,annotations"},
      {R"({"outputs":{"image":{"work_path":"a.png"},"zeta":null,"alpha":null}})",
       "shots returned undeclared outputs ['alpha', 'zeta']"},
      {R"({"outputs":{"frames":null}})", "shots did not return its output image"},
      {R"({"outputs":{"image":{"list":[]}}})", "output image is one file"},
      {R"({"outputs":{"image":{"work_path":"a.png"},"frames":{"work_path":"a.png"}}})", "output frames is a list"},
      {R"({"outputs":{"image":{"work_path":"a.png"},"byname":{"list":[]}}})", "output byname is a keyed collection"},
      {R"({"outputs":{"image":{"work_path":"a.png"},"byname":{"collection":[["k",{"work_path":"a.png"}],["k",{"work_path":"a.png"}]]}}})",
       "output byname holds the key 'k' twice"},
      {R"({"outputs":{"image":{"work_path":"a.png"}},"facts":{"cost_usd":1}})",
       "the fact cost_usd is the engine's: a node may not report it"},
      {R"({"outputs":{"image":{"work_path":"a.png"}},"facts":{"x":{"file":"0000000000000000000000000000000000000000000000000000000000000000"}}})",
       "fact x: an object holding only `file` in this shape is reserved for ZU's own values"},
      {R"({"outputs":{"image":{"work_path":"out-link"}}})", "output image: out-link is not a file inside the work dir"},
      {R"({"outputs":{"image":{"work_path":"a.png"}},"marks":[{"shape":"point","at":[0.5,0.5]},{"shape":"point","at":[2,0]}]})",
       "marks[1]: a mark's at lies in fractions of the image from 0 to 1, not 2"},
  };
  for (const auto& c : cases) {
    // Built anew for each case because acceptance takes the inputs by move. The fact "early" plays
    // the part of one the session had before the node answered.
    rt::AcceptInputs inputs{context, {{"early", JsonValue(1)}}, {}, work_, rig_.store(), files_};
    auto accepted = rt::accept_result(std::move(inputs), read(c.answer));
    std::string got;
    if (accepted) {
      // The expected string is not alphabetical, so the outputs have to come back in the order the
      // ports were declared.
      for (const auto& [port, value] : accepted->outputs) got += (got.empty() ? "" : ",") + port;
    } else {
      got = accepted.error().message;
      EXPECT_EQ(accepted.error().kind, rt::AcceptFailure::Kind::Refused) << c.answer;
      // A refused step keeps the session's facts, and not the refused one.
      EXPECT_EQ(accepted.error().facts.count("early"), 1u) << c.answer;
      // Matters for the case that reports cost_usd, where the refused fact must not slip in with
      // the kept ones.
      EXPECT_EQ(accepted.error().facts.count("cost_usd"), 0u) << c.answer;
    }
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  // Deep facts: 509 levels pass, 510 are refused.
  auto nest = [](int depth) {
    std::string text = std::string(depth, '[') + "0" + std::string(depth, ']');
    return text;
  };
  for (int depth : {509, 510}) {
    std::string answer = R"({"outputs":{"image":{"work_path":"a.png"}},"facts":{"deep":)" + nest(depth) + "}}";
    rt::AcceptInputs inputs{context, {}, {}, work_, rig_.store(), files_};
    auto accepted = rt::accept_result(std::move(inputs), read(answer));
    // The message is added to the failure output only when acceptance failed, since there is no
    // error to read otherwise.
    EXPECT_EQ(accepted.has_value(), depth == 509) << depth << (accepted ? "" : accepted.error().message);
    if (!accepted) {
      EXPECT_EQ(accepted.error().message, "fact deep is nested deeper than 509 levels, which the run's record cannot hold");
    }
  }
}

TEST(ResultShape, SaysWhatBreaksTheShape) {
  // Every broken file value ends in this same hint; only the place in front of it changes.
  const std::string file_shape = R"(: a file is {"work_path", "kind"?} or {"file": <ref>})";
  struct Case {
    const char* answer;
    std::string expected;
  };
  // When several things are wrong, one is named: the extra member is reported ahead of outputs
  // being a number. List items are shown by index, as p[0], and collection items by key, as p[k].
  // A `kind` beside `file` is refused too, as it belongs to work paths.
  std::vector<Case> cases = {
      {"[]", "the result is not an object"},
      {"{}", "the result's outputs is not an object of ports"},
      {R"({"outputs":3,"extra":1})", "the result has a member extra, which is not outputs, facts or marks"},
      {R"({"outputs":{"p":"text"}})", "output p" + file_shape},
      {R"({"outputs":{"p":{"list":[{}]}}})", "output p[0]" + file_shape},
      {R"({"outputs":{"p":{"list":3}}})", "output p: a list is {\"list\": [file, \u2026]}"},
      {R"({"outputs":{"p":{"collection":[[1,{"work_path":"a"}]]}}})", "output p: a keyed collection's item is [key, file]"},
      {R"({"outputs":{"p":{"collection":[["k",{"work_path":1}]]}}})", "output p[k]" + file_shape},
      {R"({"outputs":{"p":{"file":{"digest":"d"},"kind":"x"}}})", "output p" + file_shape},
      {R"({"outputs":{},"facts":[]})", "the result's facts is not an object"},
      {R"({"outputs":{},"marks":{}})", "the result's marks is not a list"},
  };
  for (const auto& c : cases) {
    JsonValue answer = json(c.answer);
    auto read = rt::read_run_result(answer);
    ASSERT_FALSE(read) << c.answer;
    // Reading only says that the shape is wrong. This second pass over the same JSON finds the
    // place and words it, with the reader's error as its other input.
    EXPECT_EQ(rt::check_result_shape(answer, read.error()), c.expected) << c.answer;
  }
  // facts and marks may be null.
  EXPECT_TRUE(rt::read_run_result(json(R"({"outputs":{},"facts":null,"marks":null})")));
  // A false result means there is nothing to complain about.
  EXPECT_FALSE(rt::check_output_value("p", json(R"({"work_path":"a","kind":"image/png"})")));
}

TEST(NodeError, ErrorAnswersAsFailedAttempts) {
  struct Case {
    std::int64_t code;
    const char* message;
    const char* data;
    bool stopped;
    std::string text;
    std::optional<rt::ErrorCode> kind;
    bool retryable;
  };
  // The text is "exception: message", with "Error" when no exception is named. An empty message,
  // or one that repeats the exception, leaves the name alone, so "KeyError" is not printed twice.
  // Only -32001 is retryable. The two -32002 rows differ only in the stop signal: once it is
  // raised, the run's own wording replaces the node's and no code is set.
  std::vector<Case> cases = {
      {-32001, "bad size", R"({"exception":"ValueError","facts":{"seen":1,"cost_usd":2}})", false,
       "ValueError: bad size", rt::ErrorCode::node_error, true},
      {-32001, "bad size", "null", false, "Error: bad size", rt::ErrorCode::node_error, true},
      {-32001, "", R"({"exception":"KeyError"})", false, "KeyError", rt::ErrorCode::node_error, true},
      {-32001, "KeyError", R"({"exception":"KeyError"})", false, "KeyError", rt::ErrorCode::node_error, true},
      {-32002, "user pressed stop", "null", false, "user pressed stop", rt::ErrorCode::cancelled, false},
      {-32002, "user pressed stop", "null", true, "the run was stopped", std::nullopt, false},
      {-32050, "odd", "null", false, "odd", std::nullopt, false},
  };
  for (const auto& c : cases) {
    rt::RpcError error{c.code, c.message, std::nullopt};
    // The text "null" in the table means the error carries no data at all, not a JSON null.
    if (std::string_view(c.data) != "null") error.data = json(c.data);
    rt::StopSignal stop;
    if (c.stopped) stop.raise();
    // The second argument is what the session had recorded before the error, and it has to survive
    // in each case.
    auto result = rt::failure_from_node_error(error, {{"session", JsonValue(true)}}, stop);
    EXPECT_EQ(result.outcome.text, c.text) << c.message;
    EXPECT_EQ(result.code, c.kind) << c.message;
    EXPECT_EQ(result.retryable, c.retryable) << c.message;
    EXPECT_FALSE(result.engine_fault);
    EXPECT_EQ(result.outcome.facts.count("session"), 1u);
    // The first case reports cost_usd in its data. Here it is dropped without a refusal, unlike in
    // an ordinary result.
    EXPECT_EQ(result.outcome.facts.count("cost_usd"), 0u);
  }
}

}  // namespace
}  // namespace zu::testing

// prompt.render through the session: declared resources only, the request's variables before the
// step's params, and each stage's failure with its code.

#include <gtest/gtest.h>

#include "runtime/step_attempt/run_file_table.hpp"
#include "session_rig.hpp"

namespace zu::testing {
namespace {

// Renders prompt files through a session's request interface and compares each answer as one
// string, either "ok" with the body or the error code with its message. This helper declares four
// prompt files, whether or not they exist on disk, and gives the step two real params plus one
// input that is not a param. The tests write the files, open a session on that context and send
// requests through render, rewriting p.md between requests where they need another template.
rt::InstanceContext prompted(const std::filesystem::path& folder) {
  rt::InstanceContext c = StepRig::context("image.resize");
  for (const char* name : {"p.md", "plain.md", "latin1.md", "gone.md"}) c.resources.insert_or_assign(name, folder / name);
  c.with.insert_or_assign("width", core::Value(640.0));
  c.with.insert_or_assign("height", core::Value(480.0));
  c.with.insert_or_assign("not_a_param", core::Value("hidden"));
  return c;
}

// Both arguments are pasted into the request unescaped: the path must need no JSON escaping, and
// the variables must already be a JSON object.
std::string render(SessionRig& rig, std::string path, std::string variables = "{}") {
  return answer_text(rig.ask("prompt.render", R"({"run_id":"0123456789abcdef-1","path":")" + path +
                                                  R"(","variables":)" + variables + "}"));
}

TEST(PromptRender, VariablesThenParams) {
  ScratchFolder prompts;
  write_file(prompts / "p.md", "w=${{ width }} h=${{ height }}<!-- note -->");
  write_file(prompts / "plain.md", "\xEF\xBB\xBFno placeholders <!-- gone -->\nhere");
  write_file(prompts / "latin1.md", "caf\xE9");
  SessionRig rig(prompted(prompts.path()));
  // width exists both as a variable and as a param, and the variable wins. height falls back to
  // the param, where 480.0 prints as 480. The note is dropped.
  EXPECT_EQ(render(rig, "p.md", R"({"width":"wide"})"), R"(ok {"text":"w=wide h=480"})");
  // The byte order mark goes, and so does the comment together with the line break after it, which
  // joins the two lines.
  EXPECT_EQ(render(rig, "plain.md"), R"(ok {"text":"no placeholders here"})");
  EXPECT_EQ(render(rig, "elsewhere.md"), "-32021 elsewhere.md is not one of image.resize's declared resources");
  EXPECT_EQ(render(rig, "latin1.md"), "-32022 latin1.md is not UTF-8 text");
  // Declared but never written, so it passes the resource check and fails only when read.
  EXPECT_EQ(render(rig, "gone.md"), "-32099 cannot read gone.md: no such file");
  // The session is still open, so this also shows that the file is read anew for each request.
  write_file(prompts / "p.md", "${{ not_a_param }}");
  EXPECT_EQ(render(rig, "p.md"), "-32022 the prompt names 'not_a_param', which nobody gave it");
  write_file(prompts / "p.md", "${{ width + }}");
  EXPECT_TRUE(render(rig, "p.md").starts_with("-32022 ")) << render(rig, "p.md");
  EXPECT_FALSE(rig.session->session_lock_take().has_value()) << "no prompt failure is an engine fault";
}

TEST(PromptRender, VariablesNameOnlyFilesTheStepHolds) {
  ScratchFolder prompts;
  write_file(prompts / "p.md", "${{ doc }}");
  SessionRig rig(prompted(prompts.path()));
  std::string unknown(64, 'a');
  // The error spells out the way to the bad reference, through the object and the list index.
  EXPECT_EQ(render(rig, "p.md", R"({"doc":{"x":[{"file":")" + unknown + R"("}]}})"),
            "-32024 variables.doc.x[0] names the file " + unknown + ", which this run was not handed");
  EXPECT_EQ(render(rig, "p.md", R"({"doc":{"failed":"no"}})"),
            "-32602 variables.doc: an object holding only `failed` in this shape is reserved for ZU's own values");
  core::FileRef notes = rig.stored_file("the notes", "notes.txt", "text/plain");
  // Entering the file in the run's table is what lets a variable name it by digest.
  rig.files->insert_file_ref(notes);
  EXPECT_EQ(render(rig, "p.md", R"({"doc":{"file":")" + notes.digest + R"("}})"),
            "ok " + core::canonical_json(core::JsonValue(core::JsonObject{{"text", core::JsonValue("the notes")}})))
      << "a text file's content is loaded from the store";
}

}  // namespace
}  // namespace zu::testing

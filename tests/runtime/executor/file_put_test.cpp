// file.put through the session: the checks on the params, the three sources, work paths that name
// nothing inside the work folder (links out, a FIFO, folders), and the faults that are the engine's.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/text/base64.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "session_rig.hpp"

namespace zu::testing {
namespace {

namespace fs = std::filesystem;

// Adds the run_id of the rig's open run and the closing brace; members is raw JSON text, so the
// caller quotes its own strings.
std::string put(std::string members) { return R"({"run_id":"0123456789abcdef-1",)" + members + "}"; }

TEST(FilePut, ParamsAreCheckedBeforeAnythingIsStored) {
  SessionRig rig;
  struct Case {
    std::string params;
    const char* answer;
  };
  // A source counts as given when its member is there, even as null: base64 null beside json makes
  // two, and work_path null is one source of the wrong type. YQ lacks its padding. In YR== the R
  // is 17, binary 010001, and its low four bits fall outside the single byte, so they must be
  // zero; Q, 16, would pass.
  const Case cases[] = {
      {put(R"("base64":null,"json":1)"), "-32602 file.put takes exactly one of work_path, base64, json"},
      {put(R"("name":"x")"), "-32602 file.put takes exactly one of work_path, base64, json"},
      {put(R"("work_path":null)"), "-32602 file.put: work_path is text"},
      {put(R"("base64":4)"), "-32602 file.put: base64 is text"},
      {put(R"("json":1,"path":"p")"), "-32602 file.put: path is not one of its fields"},
      {put(R"("json":1,"kind":"")"), "-32602 a file's kind is not empty"},
      {put(R"("json":1,"kind":7)"), "-32602 file.put: "},
      {put(R"("base64":"YQ")"), "-32602 base64 is not RFC 4648 base64 with padding"},
      {put(R"("base64":"YR==")"), "-32602 base64 is not RFC 4648 base64 with padding"},
      {put(R"("base64":"YQ ==")"), "-32602 base64 is not RFC 4648 base64 with padding"},
      {put(R"("json":{"a":[{"pending":1}]})"),
       "-32602 json.a[0]: an object holding only `pending` in this shape is reserved for ZU's own values"},
  };
  for (const Case& c : cases) {
    std::string got = answer_text(rig.ask("file.put", c.params));
    EXPECT_TRUE(got.starts_with(c.answer)) << c.params << " -> " << got;
  }
  // Checked once after the loop, so a single case that stored its bytes before it was refused
  // fails the test.
  EXPECT_FALSE(fs::exists(rig.root() / "cache" / "files")) << "nothing was stored";
}

TEST(FilePut, WorkPathsInsideTheWorkFolderOnly) {
  SessionRig rig;
  write_file(rig.work() / "a" / "b" / "c.png", "png bytes");
  write_file(rig.root() / "outside.txt", "secret");
  // One link leads out of the work folder and the next stays inside. The first must be refused
  // although its target exists and can be read; the second is followed.
  fs::create_symlink(rig.root() / "outside.txt", rig.work() / "out.txt");
  fs::create_symlink(rig.work() / "a" / "b" / "c.png", rig.work() / "in.png");
  // Asserted, because without the FIFO the name pipe would be refused merely as missing. A plain
  // open for reading would also block here until a writer came.
  ASSERT_EQ(::mkfifo((rig.work() / "pipe").c_str(), 0600), 0);
  // A path that leads out, a folder, a FIFO and a missing file get the same answer, so the text
  // does not tell which of them it was.
  for (std::string refused : {"a/../b.png", "/etc/passwd", "", "a\\b", ".", "a", "out.txt", "pipe", "missing.png", "./"}) {
    // The path goes through canonical_json so that the backslash in a\b is escaped and arrives as
    // part of the name.
    std::string params = put(R"("work_path":)" + core::canonical_json(core::JsonValue(refused)));
    EXPECT_EQ(answer_text(rig.ask("file.put", params)), "-32023 " + refused + " names nothing inside the work dir");
  }
  // Single dots and doubled slashes are accepted, while a .. is refused above. With no name or
  // kind given, the name is the last part of the path and the kind follows from its extension.
  auto answer = rig.ask("file.put", put(R"("work_path":"a/./b//c.png")"));
  ASSERT_TRUE(answer.has_value()) << answer_text(answer);
  const core::JsonObject& ref = answer->as_object();
  EXPECT_EQ(ref.at("name").as_text(), "c.png");
  EXPECT_EQ(ref.at("kind").as_text(), "image/png");
  EXPECT_EQ(ref.at("digest").as_text(), core::sha256_hex("png bytes"));
  // Storing the bytes is not enough: the file must also be in the run's file table, where later
  // lookups by digest find it.
  EXPECT_TRUE(rig.files->lookup_run_file(ref.at("digest").as_text()).has_value());
  auto linked = rig.ask("file.put", put(R"("work_path":"in.png","name":"given","kind":"image/x")"));
  ASSERT_TRUE(linked.has_value()) << answer_text(linked);
  EXPECT_EQ(linked->as_object().at("digest"), ref.at("digest")) << "a link that stays inside is followed";
  EXPECT_EQ(linked->as_object().at("name").as_text(), "given");
  EXPECT_EQ(linked->as_object().at("kind").as_text(), "image/x");
}

TEST(FilePut, BytesAndJsonSources) {
  SessionRig rig;
  // An empty text still counts as a source and makes a file of 0 bytes. With no path to take them
  // from, name and kind both fall back to "file".
  auto empty = rig.ask("file.put", put(R"("base64":"")"));
  ASSERT_TRUE(empty.has_value()) << answer_text(empty);
  EXPECT_EQ(empty->as_object().at("name").as_text(), "file");
  EXPECT_EQ(empty->as_object().at("kind").as_text(), "file");
  EXPECT_EQ(empty->as_object().at("size"), core::JsonValue(std::uint64_t{0}));

  auto text = rig.ask("file.put", put(R"("json":"hi")"));
  ASSERT_TRUE(text.has_value()) << answer_text(text);
  EXPECT_EQ(text->as_object().at("kind").as_text(), "json");
  // A json source is stored as indented JSON, so the text hi is stored with its quotes and the
  // digest is taken over that form.
  EXPECT_EQ(text->as_object().at("digest").as_text(), core::sha256_hex(core::pretty_json(core::JsonValue("hi"))));

  std::string bytes = core::encode_base64("same bytes");
  auto first = rig.ask("file.put", put(R"("base64":")" + bytes + R"(")"));
  // The same bytes give the same digest whatever the name. The second put adds no new entry to the
  // table, so a lookup still gives the first name.
  auto second = rig.ask("file.put", put(R"("base64":")" + bytes + R"(","name":"again.bin")"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->as_object().at("digest"), second->as_object().at("digest"));
  EXPECT_EQ(rig.files->lookup_run_file(first->as_object().at("digest").as_text())->name, "file")
      << "the first entry of a digest stays";
  // None of these puts may leave an engine fault behind, as that would stay in the session.
  EXPECT_FALSE(rig.session->session_lock_take().has_value());
}

// The base64 itself is valid, so the params pass and the content is found not to be JSON later, at
// the store. That is why the answer is -32099 and not -32602.
TEST(FilePut, AJsonKindThatIsNotJsonIsAnEngineFault) {
  SessionRig rig;
  std::string got = answer_text(rig.ask("file.put", put(R"("base64":")" + core::encode_base64("not json") + R"(","kind":"json")")));
  EXPECT_TRUE(got.starts_with("-32099 the store's files/")) << got;
  auto kept = rig.session->session_lock_take();
  ASSERT_TRUE(kept.has_value());
  // The session keeps the message without its code, so the two must match once the code is put in
  // front.
  EXPECT_EQ("-32099 " + *kept, got);
}

}  // namespace
}  // namespace zu::testing

// Node type references, builder targets, and the project path operations.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/json/json.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/project/project_paths.hpp"
#include "unprivileged.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Checks how references and builder targets are parsed, then the path and file operations against
// real folders, links, pipes and devices. This helper reduces a parsed reference to the name of
// its form, so one table can cover all the forms and the texts that fit none. The file readers
// must refuse anything but a regular file and report a bare reason. The digest helper for project
// files adds the path to that reason, and treats a file that is missing or outside the project as
// no value, not as an error.
std::string form_of(std::string_view text) {
  auto r = parse_uses_ref(text);
  if (!r) return "none";
  // Indexed by the position of the variant's alternative, so the names must stand in the order in
  // which the alternatives are declared.
  static const char* names[] = {"builtin", "project", "workflow", "package"};
  return names[r->index()];
}

TEST(UsesRef, FormsTriedInOrder) {
  // Order matters because forms overlap: zu/tint@1 has the same shape as acme/tint@1, so built-in
  // has to be tried before package. The whole text must fit, which is why a trailing newline gives
  // none. A path needs a leading ./ or ../ to count, and a # with a function name makes it a
  // project node even when the file ends in .yaml.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zu/image.resize@1", "builtin"},
      {"zu/a.b_c@10", "builtin"},
      {"zu/Image@1", "none"},
      {"zu/image@", "none"},
      {"zu/image@1.0", "none"},
      {"zu/image.@1", "package"},  // not built-in, but the shape of a published package
      {"./nodes/tint.py#tint", "project"},
      {"../shared/x.py#_make", "project"},
      {"./a#B2", "project"},
      {"nodes/tint.py#tint", "none"},
      {"./x.py#2x", "none"},
      {"./x.py#", "none"},
      {"./flows/sub.yaml", "workflow"},
      {"../x.yml", "workflow"},
      {"./flows/sub.json", "none"},
      {"flows/sub.yaml", "none"},
      {"./x.yaml#f", "project"},
      {".../x.yaml", "none"},
      {"acme/tint@1", "package"},
      {"my-pkg/a.b@2", "package"},
      {"zu/tint@1", "builtin"},
      {"zu/image.resize@1\n", "none"},
      {"", "none"},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(form_of(text), form) << text;
  // The version stays text, here "12", and is not turned into a number.
  EXPECT_EQ(std::get<BuiltinRef>(*parse_uses_ref("zu/image.resize@12")), (BuiltinRef{"image.resize", "12"}));
  EXPECT_EQ(std::get<ProjectNodeRef>(*parse_uses_ref("../shared/x.py#_make")),
            (ProjectNodeRef{"../shared/x.py", "_make"}));
  EXPECT_EQ(std::get<WorkflowRef>(*parse_uses_ref("./flows/sub.yaml")), (WorkflowRef{"./flows/sub.yaml"}));
}

TEST(PythonTarget, FileAndFunction) {
  EXPECT_EQ(parse_python_target("flows/make.py:build"), (PythonTarget{"flows/make.py", "build"}));
  EXPECT_EQ(parse_python_target("make.py:Build_2"), (PythonTarget{"make.py", "Build_2"}));
  // The file part may hold a colon itself; the split falls at the last one, giving a:b.py and f.
  EXPECT_EQ(parse_python_target("a:b.py:f"), (PythonTarget{"a:b.py", "f"}));
  for (std::string_view no : {"make.py:2x", "make.py", "make.py:", ".py:f", "make.pyc:f", "make.py:f-g"})
    EXPECT_FALSE(parse_python_target(no)) << no;
}

TEST(PosixPathText, ComponentsJoinedWithSlashes) {
  // Inner dots and doubled slashes disappear, but a leading ./ and any `..` stay, since dropping
  // either would change what the text says.
  EXPECT_EQ(posix_path_text("a/./b//c"), "a/b/c");
  EXPECT_EQ(posix_path_text("./a"), "./a");
  EXPECT_EQ(posix_path_text("a/../b/"), "a/../b");
  EXPECT_EQ(posix_path_text(""), "");
  EXPECT_EQ(posix_path_text("/p/q"), "/p/q");
  // The byte FF is not valid UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the result is always valid text.
  EXPECT_EQ(posix_path_text(fs::path("a/\xFF.yaml")), "a/\xEF\xBF\xBD.yaml");
}

TEST(ProjectRelativeText, InsideTheRootAfterLinksAreResolved) {
  TempTree t;
  t.mkdir("p/a");
  t.mkdir("elsewhere");
  // One link leads out of the project and the next stays within it. A path through the first gives
  // no value, while one through the second is told by its real place, a/f.png.
  t.link("p/in", t / "elsewhere");
  t.link("p/inner", t / "p/a");
  const fs::path p = t / "p";
  EXPECT_EQ(project_relative_text(p, p / "in/x"), std::nullopt);
  EXPECT_EQ(project_relative_text(p, p / "a/../b"), "b");
  // The root itself gives an empty text, which is not the same as no value.
  EXPECT_EQ(project_relative_text(p, p), "");
  EXPECT_EQ(project_relative_text(p, p / "new/file"), "new/file");
  EXPECT_EQ(project_relative_text(p, p / "inner/f.png"), "a/f.png");
  // The name pq begins with the letters of the root p but is its sibling, so the comparison has to
  // go by components and not by a string prefix.
  EXPECT_EQ(project_relative_text(p, t / "pq"), std::nullopt);
  EXPECT_EQ(project_relative_text(t / "p/inner", p / "a/x"), "x");  // the root's own links count too
}

TEST(ReadRegularFile, BytesOrTheBareReason) {
  TempTree t;
  t.write("f.txt", "hello");
  t.mkdir("d");
  EXPECT_EQ(read_regular_file(t / "f.txt"), "hello");
  EXPECT_EQ(read_regular_file(t / "d").error(), "not a file");
  EXPECT_EQ(read_regular_file(t / "missing").error(), "no such file");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(t / "fifo").error(), "not a file");  // never blocks on a pipe
  // A device that never ends: it is refused for its kind, so the limit of 1 MiB plays no part.
  EXPECT_EQ(read_regular_file("/dev/zero", 1 << 20).error(), "not a file");
  // A limit: the file's size decides before anything is read, and a file of exactly the limit is read.
  t.write("four", "1234");
  EXPECT_EQ(read_regular_file(t / "four", 4), "1234");
  EXPECT_EQ(read_regular_file(t / "four", 3).error(), "larger than 3 bytes");
  EXPECT_EQ(read_regular_file(t / "four", 0).error(), "larger than 0 bytes");
  // Stretches the file to 2,097,153 bytes, one more than 2 MiB, without writing them. The message
  // then gives the limit in MiB, where the small limits above are given in bytes.
  ASSERT_EQ(::truncate((t / "four").c_str(), (2 << 20) + 1), 0);
  EXPECT_EQ(read_regular_file(t / "four", 2 << 20).error(), "larger than 2 MiB");
  // A kernel file says it is empty yet holds more: the read itself stops past the limit.
  EXPECT_EQ(read_regular_file("/proc/self/maps", 16).error(), "larger than 16 bytes");
  ::chmod((t / "f.txt").c_str(), 0);
  // Lets other users enter the folder, so that the refusal comes from the file's own mode of 0.
  // The read runs without privileges because root would be let through in spite of that mode.
  ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
  EXPECT_EQ(zu::testing::as_unprivileged([&] {
              auto r = read_regular_file(t / "f.txt");
              return r ? *r : r.error();
            }),
            "permission denied");
}

TEST(DigestRegularFile, StreamsTheFileAndKeepsOnlyWhatFits) {
  TempTree t;
  t.write("small.txt", "hello");
  // Five bytes under a limit of five are kept. With a limit of four, below, the call still
  // succeeds and just leaves the bytes out.
  auto small = digest_regular_file(t / "small.txt", 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->sha256, sha256_hex("hello"));
  EXPECT_EQ(small->size, 5u);
  EXPECT_EQ(small->bytes, std::optional<std::string>("hello"));
  EXPECT_EQ(digest_regular_file(t / "small.txt", 4)->bytes, std::nullopt);
  // Past several pieces of the read loop, in no more memory than a piece: the digest is the whole file's.
  const std::string many(200000, 'z');
  t.write("many.bin", many);
  auto streamed = digest_regular_file(t / "many.bin");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->sha256, sha256_hex(many));
  EXPECT_EQ(streamed->size, many.size());
  EXPECT_EQ(streamed->bytes, std::nullopt);
  EXPECT_EQ(digest_regular_file(t / "missing").error(), "no such file");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(digest_regular_file(t / "fifo").error(), "not a file");
  EXPECT_EQ(digest_regular_file("/dev/zero").error(), "not a file");
}

TEST(DigestOptionalProjectFile, NoneOutsideTheProjectOrForNoFile) {
  TempTree t;
  t.write("p/prompts/a.md", "A");
  t.write("outside.txt", "secret");
  t.mkdir("p/folder");
  t.link("p/leak.txt", t / "outside.txt");
  const fs::path p = t / "p";
  for (std::string_view named : {"prompts/a.md", "./prompts/../prompts/a.md"}) {
    auto digest = digest_optional_project_file(p, named);
    // Two layers to check: the outer one says that no error occurred, the inner one that a file
    // was found.
    ASSERT_TRUE(digest && *digest) << named;
    EXPECT_EQ((*digest)->sha256, sha256_hex("A"));
    EXPECT_EQ((*digest)->size, 1u);
  }
  // An absolute path, a climb, a missing file, a folder and a link that leads outside are each a
  // success holding no value.
  for (std::string_view none : {"/etc/passwd", "../outside.txt", "missing.md", "folder", "leak.txt"})
    EXPECT_FALSE(digest_optional_project_file(p, none)->has_value()) << none;
}

TEST(DigestOptionalProjectFile, AnUnreadableFileIsAnError) {
  TempTree t;
  t.write("p/locked.md", "x");
  ::chmod((t / "p/locked.md").c_str(), 0);
  ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
  EXPECT_EQ(zu::testing::as_unprivileged([&] {
              auto r = digest_optional_project_file(t / "p", "locked.md");
              if (r) return std::string("read");
              // The error class is added to the text, so one string comparison covers both.
              return r.error().message + (r.error().error_class == ErrorClass::Io ? " (io)" : " (not io)");
            }),
            "locked.md: permission denied (io)");
}

}  // namespace
}  // namespace zu::core

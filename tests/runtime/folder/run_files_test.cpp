// The names of placed files and the placing itself: sanitized names, instance suffixes, extensions,
// the 255-byte limit, the places of step and workflow outputs, links, copies, and places that would
// lead out of the run folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "runtime/folder/run_files.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::Value;
using zu::testing::ScratchDir;
using zu::testing::slurp;

// Each character outside letters, numbers, ".", "-" and "_" becomes one underscore, then
// underscores at both ends go: "My Hero!" turns into "My_Hero_" and then "My_Hero". Runs are not
// collapsed, so two spaces give two underscores. A name with nothing left becomes "step", and a
// byte that is not valid UTF-8 is replaced like any other unwanted character.
TEST(RunFileNames, SanitizeNameKeepsLettersAndNumbersOfAnyScript) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Hero!", "My_Hero"},     {"__x__", "x"},       {"??", "step"},
      {"a.b-c_d", "a.b-c_d"},      {"", "step"},         {"a  b", "a__b"},
      {"英雄", "英雄"},            {"Ünïcödé", "Ünïcödé"}, {"٣٤", "٣٤"},
      {"a/b\\c:d#e", "a_b_c_d_e"}, {"€5", "5"},          {"x\xffy", "x_y"},
      {"Ⅻ½", "Ⅻ½"},              {"tab\there", "tab_here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

// The path is split at slashes and each piece is sanitized by itself; a piece that ends up empty,
// "." or ".." becomes "_". So "/etc/passwd" has an empty first piece and gives "_/etc/passwd", and
// "_._" loses its outer underscores, leaves ".", and ends as "_".
TEST(RunFileNames, SanitizeRelativePathLeavesNoEmptyDotOrDotDotPiece) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/passwd", "_/etc/passwd"}, {"", "_"},          {"a//b", "a/_/b"},
      {"a/../b/", "a/_/b/_"},          {"x/_._", "x/_"},   {"sub dir/ok.png", "sub_dir/ok.png"},
      {"..", "_"},                     {"./a", "_/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_relative_path(in), out) << in;
}

TEST(RunFileNames, StepFolderNamesAndTheirInstancePaths) {
  // The first instance has no suffix, so a step that runs once keeps its plain name.
  EXPECT_EQ(step_folder_name("hero", {1}), "hero");
  EXPECT_EQ(step_folder_name("hero", {2}), "hero#2");
  EXPECT_EQ(step_folder_name("Big Step", {1, 2}), "Big_Step#1.2");
  EXPECT_EQ(step_folder_name("hero", {1, 3}), "hero#1.3");
  // Reading a suffix is all or nothing: one bad piece, such as the empty one in "hero#2.", makes
  // the whole path {1}. Numbers must fit 32 unsigned bits, so 4294967295 is read and 4294967296
  // falls back to {1}. In "entity['a#b'].draw" the text after the last "#" is no number, which
  // also gives {1}.
  const std::vector<std::pair<std::string, InstancePath>> cases = {
      {"Big_Step#1.2", {1, 2}},
      {"hero#2.3", {2, 3}},
      {"hero", {1}},
      {"hero#x", {1}},
      {"hero#", {1}},
      {"hero#2.", {1}},
      {"hero#+7", {7}},
      {"hero#4294967295", {4294967295u}},
      {"hero#4294967296", {1}},
      {"hero#-1", {1}},
      // A step id holding a "#" itself: the suffix is the part after the last one.
      {"entity['a#b'].draw#2", {2}},
      {"entity['a#b'].draw", {1}},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(instance_path_of(text), path) << text;
}

TEST(RunFileNames, ExtensionsByKind) {
  EXPECT_EQ(with_kind_extension("out.png", "image/png"), "out.png");
  EXPECT_EQ(with_kind_extension("out", "image/png"), "out.png");
  // The comparison is case-sensitive, so ".PNG" does not count as the kind's extension and ".png"
  // is added.
  EXPECT_EQ(with_kind_extension("out.PNG", "image/png"), "out.PNG.png");
  EXPECT_EQ(with_kind_extension("out", "image/jpeg"), "out.jpg");
  // The plain "file" kind has no extension to add.
  EXPECT_EQ(with_kind_extension("out", "file"), "out");
  EXPECT_EQ(with_kind_extension("notes", "annotations"), "notes.json");
}

TEST(RunFileNames, LongPiecesAreFittedTo255Bytes) {
  // 296 letters and 4 bytes of extension make 300 bytes, 45 over the limit.
  const std::string piece = std::string(296, 'a') + ".png";
  const std::string fitted = fit_name(piece, ".png");
  EXPECT_EQ(fitted.size(), 255u);
  // 234 letters, "~", 16 digest digits and ".png" add up to 255. The digest is taken over the
  // whole original piece, so long names that differ only in the part cut away stay apart.
  EXPECT_EQ(fitted, std::string(234, 'a') + "~" + core::sha256_hex(piece).substr(0, 16) + ".png");
  // Exactly 255 bytes still fits and is left as it is.
  EXPECT_EQ(fit_name(std::string(255, 'b'), ".png"), std::string(255, 'b'));
  // Without the suffix at its end the suffix is not protected.
  const std::string plain(300, 'c');
  // With no extension to keep, its 4 bytes go to the name: 238 + 1 + 16 = 255.
  EXPECT_EQ(fit_name(plain, ".png"), std::string(238, 'c') + "~" + core::sha256_hex(plain).substr(0, 16));
  // The cut never splits a character.
  const std::string wide = [] {
    std::string s;
    while (s.size() < 300) s += "é";
    return s;
  }();
  const std::string cut = fit_name(wide, "");
  // "é" takes two bytes, so 238 bytes are 119 whole characters.
  EXPECT_EQ(cut.substr(0, cut.find('~')).size(), 238u);
  // The limit applies to each piece of a place, not to the whole path: only the middle piece is
  // shortened here.
  EXPECT_EQ(fit_place("files/" + std::string(300, 'd') + "/x.png", "image/png"),
            "files/" + fit_name(std::string(300, 'd'), "") + "/x.png");
}

// The file's own name, "a.png", does not appear in the expected places below; those come from the
// value's name, the key or the position.
core::FileRef png(std::string digest, std::optional<std::string> key = std::nullopt) {
  return {std::move(digest), "image/png", "a.png", std::move(key), std::nullopt, {}, 3};
}

TEST(RunFileNames, PlacesOfStepAndWorkflowOutputs) {
  const std::string d1(64, '1'), d2(64, '2');
  // Only files get a place; the number beside the image adds nothing.
  NamedValues one = {{"image", Value(png(d1))}, {"count", Value(2.0)}};
  EXPECT_EQ(step_file_places("hero", one), (std::vector<PlacedFile>{{"files/hero/image.png", d1}}));
  // A list becomes a folder named after the value, with its files numbered from 0.
  NamedValues two = {{"images", Value(core::ValueList{Value(png(d1)), Value(png(d2))})}};
  EXPECT_EQ(step_file_places("hero#2", two),
            (std::vector<PlacedFile>{{"files/hero#2/images/0.png", d1}, {"files/hero#2/images/1.png", d2}}));
  // A key takes the place of the position. The second file has none and is called 1, its index in
  // the list, not 0 as the first file without a key.
  NamedValues keyed = {{"parts", Value(core::ValueList{Value(png(d1, "left side")), Value(png(d2))})}};
  EXPECT_EQ(step_file_places("hero", keyed), (std::vector<PlacedFile>{{"files/hero/parts/left_side.png", d1},
                                                                      {"files/hero/parts/1.png", d2}}));

  core::Collection poster;
  poster.entries.push_back({"front", Value(png(d1))});
  EXPECT_EQ(output_places("poster", Value(poster)), (std::vector<PlacedFile>{{"outputs/poster/front.png", d1}}));
  EXPECT_EQ(output_places("cover", Value(png(d2))), (std::vector<PlacedFile>{{"outputs/cover.png", d2}}));
  // A list of one file still gets a folder, so the place does not depend on how many files came
  // out.
  EXPECT_EQ(output_places("one", Value(core::ValueList{Value(png(d2))})),
            (std::vector<PlacedFile>{{"outputs/one/0.png", d2}}));
  // A file inside a list inside a collection entry does not take the entry's key.
  core::Collection nested;
  nested.entries.push_back({"k", Value(core::ValueList{Value(png(d1))})});
  EXPECT_EQ(output_places("n", Value(nested)), (std::vector<PlacedFile>{{"outputs/n/0.png", d1}}));
  // A value without files gives an empty list, not an error.
  EXPECT_TRUE(output_places("text", Value("hello")).empty());
}

// The expected mark: "~" and the first 8 hex digits of the SHA-256 of the key as given. Hashing
// the key before it is sanitized is what tells "a b" and "a_b" apart.
std::string mark(std::string_view key) { return fmt::format("~{}", core::sha256_hex(key).substr(0, 8)); }

// Keys that are made safe alike keep a file each: the first its plain name (so folders placed before
// keep theirs), a later one the name with a short digest of its own key.
TEST(RunFileNames, KeysMadeSafeAlikeStillPlaceAFileEach) {
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3'), d4(64, '4');
  core::Collection all;
  // The order of the entries decides who keeps the plain name. "a b" comes first and takes "a_b",
  // so the key "a_b" gets the mark although it needed no change. The empty key and "." both become
  // "_", and the empty one is first.
  for (auto [key, digest] : {std::pair{"a b", d1}, {"a_b", d2}, {"", d3}, {".", d4}})
    all.entries.push_back({key, Value(png(digest))});
  EXPECT_EQ(output_places("all", Value(all)),
            (std::vector<PlacedFile>{{"outputs/all/a_b.png", d1},
                                     {"outputs/all/a_b" + mark("a_b") + ".png", d2},
                                     {"outputs/all/_.png", d3},
                                     {"outputs/all/_" + mark(".") + ".png", d4}}));
  // A key against a position, and a name that only meets another once its extension is added.
  NamedValues parts = {{"parts", Value(core::ValueList{Value(png(d1)), Value(png(d2, "0")),
                                                       Value(png(d3, "x")), Value(png(d4, "x.png"))})}};
  // The first file has no key and takes position 0, so the later key "0" is marked. "x" becomes
  // "x.png" with its extension, which is what the key "x.png" already is; that one is marked after
  // the whole key and then gets the extension again.
  EXPECT_EQ(step_file_places("hero", parts),
            (std::vector<PlacedFile>{{"files/hero/parts/0.png", d1},
                                     {"files/hero/parts/0" + mark("0") + ".png", d2},
                                     {"files/hero/parts/x.png", d3},
                                     {"files/hero/parts/x.png" + mark("x.png") + ".png", d4}}));
  // The same key twice still gives two places.
  auto twice = distinct_places({"k", "k", "k"}, {"k", "k", "k"},
                               [](std::size_t, const std::string& sub) { return sub; });
  EXPECT_EQ(twice.size(), 3u);
  EXPECT_EQ(twice[0], "k");
  EXPECT_EQ(twice[1], "k" + mark("k"));
  // The mark depends on the key alone, so a third equal key would get the second one's name again
  // and needs something more. The test asks only that it differs from both.
  EXPECT_NE(twice[2], twice[1]);
  EXPECT_NE(twice[2], twice[0]);
}

// Step folders are taken in the order the steps' `node_finished` events were recorded: the first path
// keeps the plain name, a later one that sanitizes alike gets a digest of its path, with every take.
TEST(RunFileNames, StepFoldersGoToPathsInTheOrderTheyFinished) {
  StepFolders folders;
  // Asking for a folder reserves nothing; only record claims the name. The bracket, quote and
  // space each become an underscore, and the trailing two are stripped.
  EXPECT_EQ(folders.folder_of("each['a b']", {1}), "each__a_b");
  folders.record("each['a b']");
  EXPECT_EQ(folders.folder_of("each['a b']", {1}), "each__a_b");
  EXPECT_EQ(folders.folder_of("each['a b']", {2}), "each__a_b#2");
  const std::string marked = "each__a_b" + mark("each['a_b']");
  // The plain name already belongs to another path, so the marked one is given even before this
  // path is recorded.
  EXPECT_EQ(folders.folder_of("each['a_b']", {1}), marked);
  folders.record("each['a_b']");
  // The mark goes before the instance suffix, so each take of the step shares the same marked
  // name.
  EXPECT_EQ(folders.folder_of("each['a_b']", {1, 3}), marked + "#1.3");
  EXPECT_EQ(folders.folder_of("each['a b']", {1}), "each__a_b") << "the first keeps its name";
  EXPECT_EQ(folders.folder_of("other", {1}), "other");

  // A reader folding the recorded events names them alike; other events and paths change nothing.
  StepFolders read;
  // The start event for "a_b" comes first but claims nothing; if it did, the two names would be
  // swapped. The repeated finish and the finish without a path leave the names as they are.
  for (const char* line :
       {R"({"event":"node_started","path":"each['a_b']"})",
        R"({"event":"node_finished","path":"each['a b']"})",
        R"({"event":"node_finished","path":"each['a_b']"})",
        R"({"event":"node_finished","path":"each['a b']"})", R"({"event":"node_finished"})"})
    read.fold(*core::parse_json(line));
  EXPECT_EQ(read.folder_of("each['a b']", {1}), "each__a_b");
  EXPECT_EQ(read.folder_of("each['a_b']", {1}), marked);
}

// An empty run folder and a stored file named by the digest of its bytes. The file is made
// read-only because a writable source is copied instead of linked. dir stays the first member, as
// run is initialized from it.
struct PlaceFixture {
  ScratchDir dir;
  fs::path run = dir / "run";
  fs::path source;
  PlaceFixture() {
    fs::create_directories(run);
    const std::string bytes = "picture bytes";
    source = dir / "store" / core::sha256_hex(bytes);
    zu::testing::put_file(source, bytes);
    ::chmod(source.c_str(), 0444);
  }
};

TEST(PlaceRunFile, RefusesPlacesThatAreNotInsideTheRunFolder) {
  PlaceFixture f;
  // Dot pieces, empty pieces, a backslash, an absolute path and the empty path: each is refused,
  // not repaired as sanitize_relative_path would do.
  for (const char* place : {"a/./b", "../x", "a/", "a\\b", "", "/abs", "a//b", "."}) {
    auto placed = place_run_file(f.run, place, f.source);
    ASSERT_FALSE(placed.has_value()) << place;
    EXPECT_EQ(placed.error().text(), std::string(place) + " is not a place inside a run folder");
  }
  // A refusal comes before any folder is made: "a/./b" must not leave "a" behind.
  EXPECT_TRUE(zu::testing::names_under(f.run).empty());
}

TEST(PlaceRunFile, LinksTheStoredFileAndLeavesAnIdenticalOneAlone) {
  PlaceFixture f;
  ASSERT_TRUE(place_run_file(f.run, "files/hero/image.png", f.source).has_value());
  struct stat placed, stored;
  ASSERT_EQ(::stat((f.run / "files/hero/image.png").c_str(), &placed), 0);
  ASSERT_EQ(::stat(f.source.c_str(), &stored), 0);
  // The same inode means a hard link, so the bytes are not stored twice.
  EXPECT_EQ(placed.st_ino, stored.st_ino);
  EXPECT_EQ(placed.st_mode & 0222, 0u);
  // Placing the same file again succeeds, and the listing that follows shows no temporary file
  // left beside it.
  ASSERT_TRUE(place_run_file(f.run, "files/hero/image.png", f.source).has_value());
  EXPECT_EQ(zu::testing::names_under(f.run / "files/hero"), std::vector<std::string>{"image.png"});

  // An equal copy (another inode) is not replaced; a different one of the same size is.
  zu::testing::put_file(f.run / "outputs/copy.png", "picture bytes");
  struct stat before;
  ::stat((f.run / "outputs/copy.png").c_str(), &before);
  ASSERT_TRUE(place_run_file(f.run, "outputs/copy.png", f.source).has_value());
  struct stat after;
  ::stat((f.run / "outputs/copy.png").c_str(), &after);
  // An unchanged inode shows that the equal copy was recognized by its contents and left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Both texts are 13 bytes long, so comparing sizes alone would miss the difference.
  zu::testing::put_file(f.run / "outputs/other.png", "picture BYTES");
  ASSERT_TRUE(place_run_file(f.run, "outputs/other.png", f.source).has_value());
  EXPECT_EQ(slurp(f.run / "outputs/other.png"), "picture bytes");
  EXPECT_EQ(zu::testing::names_under(f.run / "outputs"), (std::vector<std::string>{"copy.png", "other.png"}));
}

TEST(PlaceRunFile, CopiesReadOnlyAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  PlaceFixture f;
  char pattern[] = "/dev/shm/zu-place-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "cannot make a folder in /dev/shm";
  const fs::path shm = pattern;
  struct stat shm_st, run_st;
  ::stat(shm.c_str(), &shm_st);
  ::stat(f.run.c_str(), &run_st);
  // Hard links cannot cross file systems, so only two different devices force the copy this test
  // is about. The folder is removed first because the skip returns at once.
  if (shm_st.st_dev == run_st.st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm and the scratch folder share a file system";
  }
  const fs::path source = shm / "source.bin";
  zu::testing::put_file(source, "across");
  ::chmod(source.c_str(), 0640);
  struct stat src;
  ::stat(source.c_str(), &src);
  auto placed = place_run_file(f.run, "outputs/x.bin", source);
  std::error_code ec;
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  struct stat st;
  ASSERT_EQ(::stat((f.run / "outputs/x.bin").c_str(), &st), 0);
  EXPECT_NE(st.st_dev, src.st_dev);
  // The copy keeps the source's read permissions and loses the write bits: 0640 becomes 0440, not
  // a fixed 0444.
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(slurp(f.run / "outputs/x.bin"), "across");
  // The listing also shows that copying left no temporary file.
  EXPECT_EQ(zu::testing::names_under(f.run / "outputs"), std::vector<std::string>{"x.bin"});
  fs::remove_all(shm, ec);
}

TEST(PlaceRunFile, NeverFollowsALinkPlantedInsideTheRunFolder) {
  PlaceFixture f;
  const fs::path outside = f.dir / "outside";
  fs::create_directories(outside);
  zu::testing::put_file(outside / "x.png", "keep me");
  // Two obstacles on the way to a place: a link leading out of the run folder, and a plain file
  // where a folder is needed.
  fs::create_symlink(outside, f.run / "outputs");
  zu::testing::put_file(f.run / "files", "a plain file where a folder belongs");
  // "outputs/deeper/y.png" checks that no folder is made through the link either.
  for (const char* place : {"outputs/x.png", "outputs/deeper/y.png", "files/hero/image.png"}) {
    auto placed = place_run_file(f.run, place, f.source);
    ASSERT_FALSE(placed.has_value()) << place;
    // The refusal is the same as for a malformed place, not the system's own error for the plain
    // file.
    EXPECT_EQ(placed.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(placed.error().text(), std::string(place) + " is not a place inside a run folder");
  }
  EXPECT_EQ(slurp(outside / "x.png"), "keep me");
  EXPECT_EQ(zu::testing::names_under(outside), std::vector<std::string>{"x.png"});

  // A link at the place itself is replaced, not written through.
  fs::create_directories(f.run / "ok");
  // Only links on the way are refused. One at the final name is just an old entry to replace, and
  // its target keeps its contents.
  fs::create_symlink(outside / "x.png", f.run / "ok/x.png");
  ASSERT_TRUE(place_run_file(f.run, "ok/x.png", f.source).has_value());
  EXPECT_FALSE(fs::is_symlink(f.run / "ok/x.png"));
  EXPECT_EQ(slurp(outside / "x.png"), "keep me");
}

TEST(PlaceRunFile, NeverLinksWhatALinkAtTheSourceNamesNorAWritableSource) {
  PlaceFixture f;
  const fs::path mine = f.dir / "mine.png";
  // Same length as the fixture's bytes but other contents, so a link followed by mistake would
  // show in the result.
  zu::testing::put_file(mine, "picture BYTES");
  fs::remove(f.source);
  fs::create_symlink(mine, f.source);
  auto placed = place_run_file(f.run, "outputs/x.png", f.source);
  ASSERT_FALSE(placed.has_value());
  // InvalidData blames the stored copy, where a bad place gives InvalidInput.
  EXPECT_EQ(placed.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(placed.error().message, kStoredCopyNotAFile);
  EXPECT_TRUE(zu::testing::names_under(f.run / "outputs").empty());

  // A writable file at the source's name gets a read-only copy, not another name.
  fs::remove(f.source);
  zu::testing::put_file(f.source, "picture bytes");
  ::chmod(f.source.c_str(), 0644);
  ASSERT_TRUE(place_run_file(f.run, "outputs/x.png", f.source).has_value());
  struct stat placed_st, source_st;
  ASSERT_EQ(::stat((f.run / "outputs/x.png").c_str(), &placed_st), 0);
  ASSERT_EQ(::stat(f.source.c_str(), &source_st), 0);
  // A hard link would share the inode, so a later write to the source would change the placed
  // file, and taking away write permission would change the source too.
  EXPECT_NE(placed_st.st_ino, source_st.st_ino);
  EXPECT_EQ(placed_st.st_mode & 0222, 0u);
  // One link means that no second name was left pointing at the source.
  EXPECT_EQ(source_st.st_nlink, 1u);
  EXPECT_EQ(slurp(f.run / "outputs/x.png"), "picture bytes");
  EXPECT_EQ(slurp(mine), "picture BYTES");
}

TEST(PlaceRunFile, AMissingSourceChangesNothing) {
  PlaceFixture f;
  auto placed = place_run_file(f.run, "outputs/x.png", f.dir / "missing");
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().not_found());
  // Not even the "outputs" folder is left behind when the source is missing.
  EXPECT_TRUE(zu::testing::names_under(f.run).empty());
}

TEST(FileDigest, HashesTheWholeFile) {
  ScratchDir dir;
  zu::testing::put_file(dir / "f", "abc");
  // The well-known SHA-256 of "abc", in lower-case hex.
  EXPECT_EQ(file_digest(dir / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_digest(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(UsdToMicros, ReadsRecordedAmountsExactlyOrByRounding) {
  // Dollars times a million, with halves going to the even neighbour: 0.0000025 is 2.5 and gives
  // 2, 0.0000015 is 1.5 and also gives 2. A negative amount gives 0, and 1e13 dollars would be
  // 1e19, above the 64-bit maximum, so it stops there. A number inside a string is not read and
  // counts as 0.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0.25", 250000}, {"0.0000025", 2}, {"0.0000015", 2}, {"-1", 0},
      {"1e13", 9'223'372'036'854'775'807}, {"\"0.25\"", 0}, {"null", 0}, {"3", 3'000'000},
      {"0", 0},
  };
  for (const auto& [json, micros] : cases) {
    auto v = core::parse_json(json);
    ASSERT_TRUE(v.has_value()) << json;
    EXPECT_EQ(runtime::usd_to_micros(&*v), micros) << json;
  }
  // A null pointer, as for an amount that is absent, reads as 0.
  EXPECT_EQ(runtime::usd_to_micros(nullptr), 0);
}

}  // namespace
}  // namespace zu::runtime

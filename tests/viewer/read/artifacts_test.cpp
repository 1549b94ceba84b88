/*
 * Checks how files named in recorded values are found, placed and verified. Markers in a value are
 * collected into references, record_value_files turns them into an index from digest to facts and
 * candidate paths, and read_artifact_bytes walks those paths until one verifies. Verification
 * compares size, then digest, and may answer from a digest remembered for an unchanged file. The
 * expected places come from the runtime's own placing functions, so reader and writer are held to
 * the same rules.
 */
#include "viewer/read/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/value/value.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/folder/run_files.hpp"
#include "run_builder.hpp"
#include "viewer/read/file_digests.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::json;
using testing::RunBuilder;

// Has the form of a digest, 64 lower-case hex digits, without being the hash of any content used
// here.
const std::string kDigest(64, 'a');

std::string marker(std::string_view file_members) { return R"({"file":{)" + std::string(file_members) + "}}"; }

TEST(CollectFiles, ReadsMarkersListsAndCollections) {
  const std::string good = R"("digest":")" + kDigest + R"(","kind":"image/png","size":3)";
  // A missing name falls back to the digest, while an empty one stays empty. A size that is
  // fractional, negative or text, an upper-case digest or a missing kind yields no file at all. In
  // a collection the entry's label becomes the key unless the marker has its own ("own" beats
  // "k2"); the label 3 is not text and gives none, the entry without a value is passed over, and a
  // list inside an entry does not inherit "k4".
  struct Case {
    std::string value;
    std::vector<std::pair<std::string, std::optional<std::string>>> found;  // name, key
  } cases[] = {
      {marker(good + R"(,"name":"a.png")"), {{"a.png", std::nullopt}}},
      {marker(good), {{kDigest, std::nullopt}}},
      {marker(good + R"(,"name":"")"), {{"", std::nullopt}}},
      {marker(R"("digest":")" + kDigest + R"(","kind":"image/png","size":1.5)"), {}},
      {marker(R"("digest":")" + kDigest + R"(","kind":"image/png","size":-1)"), {}},
      {marker(R"("digest":")" + kDigest + R"(","kind":"image/png","size":"3")"), {}},
      {marker(R"("digest":")" + std::string(64, 'A') + R"(","kind":"image/png","size":3)"), {}},
      {marker(R"("digest":")" + kDigest + R"(","size":3)"), {}},
      {R"({"list":[)" + marker(good + R"(,"name":"x")") + "," + marker(good + R"(,"name":"y")") + "]}",
       {{"x", std::nullopt}, {"y", std::nullopt}}},
      {R"({"collection":[["k1",)" + marker(good + R"(,"name":"x")") + R"(],["k2",)" +
           marker(good + R"(,"name":"y","key":"own")") + R"(],[3,)" + marker(good + R"(,"name":"z")") +
           R"(],["bad"],["k4",{"list":[)" + marker(good + R"(,"name":"w")") + "]}]]}",
       {{"x", "k1"}, {"y", "own"}, {"z", std::nullopt}, {"w", std::nullopt}}},
      {R"({"value":"text"})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    std::vector<FileReference> out;
    collect_files(json(c.value), std::nullopt, out);
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const auto& f : out) got.emplace_back(f.artifact.name, f.key);
    EXPECT_EQ(got, c.found) << c.value;
  }
}

// Digest and size are both taken from the given bytes, so a file holding exactly these bytes
// verifies.
ViewArtifact artifact_of(std::string_view bytes) {
  return {core::sha256_hex(bytes), "image/png", "x.png", bytes.size(), false, std::nullopt};
}

TEST(VerifyArtifact, ChecksSizeThenDigestAndRewinds) {
  RunBuilder run;
  run.write("right.png", "abcd");
  run.write("short.png", "abc");
  run.write("other.png", "abce");
  ViewArtifact a = artifact_of("abcd");
  const runtime::HashBuffer buffer;  // one buffer for every check, as a whole run's checks share it
  auto ok = verify_artifact(run.folder(), "right.png", a, buffer);
  ASSERT_TRUE(ok);
  // Hashing reads the file to its end; getting its first byte here shows the descriptor was set
  // back to the start before it was returned.
  char c = 0;
  ASSERT_EQ(::read(ok->get(), &c, 1), 1);
  EXPECT_EQ(c, 'a');
  // This file is wrong in digest as well as size, so the size message shows which check comes
  // first. The next file has the same four-byte length and can fail on the digest alone.
  EXPECT_EQ(verify_artifact(run.folder(), "short.png", a, buffer).error().text(), kSizeDiffers);
  EXPECT_EQ(verify_artifact(run.folder(), "other.png", a, buffer).error().text(), kDigestDiffers);
  EXPECT_TRUE(verify_artifact(run.folder(), "right.png", a, buffer)) << "what the buffer held before does not count";
}

// A file is read again only once it changed: a digest remembered for its identity (here a wrong one,
// so that its use shows) answers until the file's bytes or times change; a digest of a file whose
// times lie within a few seconds of its hashing is not remembered at all.
TEST(VerifyArtifact, RemembersWhatAnUnchangedFileHashedTo) {
  RunBuilder run;
  run.write("kept.png", "abcd");
  const ViewArtifact a = artifact_of("abcd");
  const runtime::HashBuffer buffer;
  const std::filesystem::path file = run.folder() / "kept.png";
  // Takes the file's state anew at each call, so an identity asked for after a write or a change
  // of times is the new one.
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return file_identity(st);
  };
  ASSERT_TRUE(verify_artifact(run.folder(), "kept.png", a, buffer));
  EXPECT_FALSE(remembered_digest(identity())) << "a file written a moment ago is hashed at every check";

  // Stands for a hashing done a minute after the file's last change, far enough away for the
  // digest to be remembered.
  timespec later = identity().changed;
  later.tv_sec += 60;
  remember_digest(identity(), later, std::string(64, 'f'));
  // The four bytes on disk still match the artifact in size, so this failure can come only from
  // the remembered digest.
  EXPECT_EQ(verify_artifact(run.folder(), "kept.png", a, buffer).error().text(), kDigestDiffers)
      << "the remembered digest answers for the unchanged file";

  run.write("kept.png", "abcd");  // the same bytes written again: new times, read again
  EXPECT_TRUE(verify_artifact(run.folder(), "kept.png", a, buffer));
  // The time taken above is still nearly a minute past the second write, so the wrong digest is
  // accepted for the new identity too.
  remember_digest(identity(), later, std::string(64, 'f'));
  timespec within = identity().changed;
  within.tv_sec += 1;
  remember_digest(identity(), within, a.digest);  // too near the file's change to replace what is known
  EXPECT_EQ(remembered_digest(identity()), std::string(64, 'f'));
  // Leaves the access time alone and sets the modification time to 12345 seconds; bytes and size
  // stay the same, yet the identity must no longer match.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);  // only the times change
  EXPECT_FALSE(remembered_digest(identity()));
  // With nothing remembered for the new identity the file is hashed again, and its true digest
  // passes.
  EXPECT_TRUE(verify_artifact(run.folder(), "kept.png", a, buffer));
}

TEST(ReadArtifactBytes, TriesCandidatesInOrder) {
  RunBuilder run;
  run.write("files/good.png", "abcd");
  // Four bytes like the right file, so it passes the size check and is turned down by its digest;
  // the search must then go on to the next path.
  run.write("files/bad.png", "zzzz");
  RunDocument doc;
  ViewArtifact a = artifact_of("abcd");
  doc.artifact_index[a.digest] = ArtifactEntry{a, {"files/missing.png", "files/bad.png", "files/good.png"}};
  auto got = read_artifact_bytes(doc, run.folder(), a.digest);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->artifact.digest, a.digest);
  // A digest missing from the index is not recorded. One that is indexed but has no path that
  // verifies, as below, is unavailable instead.
  EXPECT_EQ(read_artifact_bytes(doc, run.folder(), std::string(64, 'f')).error().text(), kNotRecorded);
  doc.artifact_index[a.digest].paths = {"files/bad.png"};
  EXPECT_EQ(read_artifact_bytes(doc, run.folder(), a.digest).error().text(), kUnavailable);
}

// Makes the runtime's form of a file, as a step would return it. Different bytes give different
// digests, which keeps the files apart in the index.
core::FileRef file_ref(std::string_view bytes, std::string name, std::optional<std::string> key = std::nullopt) {
  core::FileRef f;
  f.digest = core::sha256_hex(bytes);
  f.kind = "image/png";
  f.name = std::move(name);
  f.key = std::move(key);
  f.size = bytes.size();
  return f;
}

// Looks up each file the runtime placed and expects its path among the index's candidates; further
// candidates are allowed. The returned list has one place per file found by digest, so its size
// tells how many were checked.
std::vector<std::string> places_of(const std::map<std::string, ArtifactEntry, std::less<>>& index,
                                   const std::vector<runtime::PlacedFile>& placed) {
  std::vector<std::string> out;
  for (const auto& p : placed) {
    auto it = index.find(p.digest);
    EXPECT_NE(it, index.end());
    // The expectation above does not end the function, so the missing entry must be skipped before
    // it is used.
    if (it == index.end()) continue;
    bool found = false;
    for (const auto& path : it->second.paths) found = found || path == p.place;
    EXPECT_TRUE(found) << "the run placed " << p.place;
    out.push_back(p.place);
  }
  return out;
}

// The places the reader computes are the ones the run's own writer chose, including labels that need
// fitting (300 bytes), making safe ("..") or telling apart ("a b" and "a_b").
TEST(RecordValueFiles, FindsFilesWhereTheRunPlacedThem) {
  core::Collection items;
  items.entries.push_back({std::string(300, 'k'), core::Value(file_ref("one", "a.png"))});
  items.entries.push_back({"..", core::Value(file_ref("two", "b.png"))});
  // The entry's label and the file's own key differ and both hold a slash, so the reader has to
  // choose between them, and make the choice fit for a path, just as the writer does.
  items.entries.push_back({"x/y", core::Value(file_ref("three", "c.png", "own/key"))});
  items.entries.push_back({"a b", core::Value(file_ref("four", "d.png"))});
  items.entries.push_back({"a_b", core::Value(file_ref("five", "e.png"))});
  // One single file, five in the collection and two in the list make the 8 expected below; all
  // have different bytes, hence 8 digests.
  runtime::NamedValues outputs = {{"image", core::Value(file_ref("single", "s.png"))},
                                  {"images", core::Value(std::move(items))},
                                  {"pair", core::Value(core::ValueList{core::Value(file_ref("p0", "p0.png")),
                                                                       core::Value(file_ref("p1", "p1.png"))})}};
  // The reader gets the values as an event records them, while the runtime's placing functions get
  // the values themselves.
  core::JsonObject encoded;
  for (const auto& [name, value] : outputs) encoded.emplace(name, runtime::encode_event_value(value));

  for (std::string_view id : {"hero#1", "hero#2.3"}) {
    std::map<std::string, ArtifactEntry, std::less<>> index;
    // Both sides start from the same step folder, so a mismatch can only come from the names below
    // it.
    const std::string folder = runtime::step_folder_name("scenes[a].hero", runtime::instance_path_of(id));
    record_value_files(encoded, Placement::NodeOutput, folder, index);
    auto placed = runtime::step_file_places(folder, outputs);
    EXPECT_EQ(places_of(index, placed).size(), 8u) << id;
  }

  std::map<std::string, ArtifactEntry, std::less<>> index;
  record_value_files(encoded, Placement::RunOutput, {}, index);
  std::size_t total = 0;
  // The runtime places run outputs one at a time, so the counts are summed: 1 + 5 + 2 = 8.
  for (const auto& [name, value] : outputs) total += places_of(index, runtime::output_places(name, value)).size();
  EXPECT_EQ(total, 8u);

  // Inputs are indexed with their facts but get no path, since a run does not place them.
  std::map<std::string, ArtifactEntry, std::less<>> inputs;
  record_value_files(encoded, Placement::Input, {}, inputs);
  EXPECT_EQ(inputs.size(), 8u);
  for (const auto& [digest, entry] : inputs) EXPECT_TRUE(entry.paths.empty());
}

TEST(RecordValueFiles, LaterRecordsAddPlacesButKeepTheFirstFacts) {
  std::map<std::string, ArtifactEntry, std::less<>> index;
  core::JsonObject first;
  first.emplace("image", testing::file_marker("abc", "image/png", "first.png"));
  core::JsonObject second;
  second.emplace("image", testing::file_marker("abc", "image/png", "second.png"));
  // All three calls carry the same bytes and so share one entry. The input sets the name and adds
  // no path, the first output call adds outputs/image.png, and the repeated one must not add it
  // twice.
  record_value_files(first, Placement::Input, {}, index);
  record_value_files(second, Placement::RunOutput, {}, index);
  record_value_files(second, Placement::RunOutput, {}, index);
  ASSERT_EQ(index.size(), 1u);
  const ArtifactEntry& entry = index.begin()->second;
  EXPECT_EQ(entry.artifact.name, "first.png");
  EXPECT_EQ(entry.paths, std::vector<std::string>{"outputs/image.png"});
}

}  // namespace
}  // namespace zu::viewer

/*
 * Puts bytes in a scratch store and asks store_file_with_facts for a reference to the stored copy.
 * The reference carries the copy's path, digest, key and facts, and the file is also entered in a
 * RunFileTable when one is passed. Facts that cannot be read only produce a warning on the
 * LineSink, while a missing copy or a malformed digest comes back as an error.
 */
#include "runtime/step_attempt/staged_file.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../calls/call_setup.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::runtime {
namespace {

class Lines final : public LineSink {
 public:
  std::vector<std::string> lines;
  void write_line(std::string_view line) override { lines.emplace_back(line); }
};

class StagedFile : public ::testing::Test {
 protected:
  zu::testing::ScratchFolder dir;
  // The store is built from both lock tables, so they must be declared before it; members are also
  // destroyed in reverse, which ends the store first.
  CacheLockTable locks{{std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}};
  WorkLockTable work;
  Store store{dir.path() / "cache", locks, work};
  Lines lines;

  // Digest and size come from what the store wrote, but the kind is whatever the caller claims, so
  // a test can pass plain words off as a picture.
  core::FileRef stored(std::string_view bytes, std::string name, std::string kind) {
    auto put = store_bytes(store, bytes);
    EXPECT_TRUE(put.has_value());
    core::FileRef f;
    f.digest = put->digest;
    f.size = put->size;
    f.name = std::move(name);
    f.kind = std::move(kind);
    f.key = "k";
    return f;
  }
};

TEST_F(StagedFile, EntersTheStoreCopyAndAnswersItsReference) {
  RunFileTable table;
  core::FileRef file = stored("plain words", "notes.txt", "text/plain");
  auto ref = store_file_with_facts(store, file, &table, lines);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  EXPECT_EQ(ref->path, digest_path(store, file.digest)->native());
  EXPECT_EQ(ref->digest, file.digest);
  EXPECT_EQ(ref->key, "k");
  // "plain words" is 11 bytes long.
  EXPECT_EQ(ref->facts.at("bytes"), core::JsonValue(std::uint64_t{11}));
  auto held = table.lookup_run_file(file.digest);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->path, ref->path);
  EXPECT_TRUE(lines.lines.empty());
}

TEST_F(StagedFile, UnreadableFactsWarnOnceAndKeepSizeAndKind) {
  core::FileRef file = stored("not a picture", "pic.png", "image/png");
  // A null table is allowed: the reference is still made, just not entered anywhere.
  auto ref = store_file_with_facts(store, file, nullptr, lines);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  EXPECT_EQ(core::canonical_json(core::JsonValue(ref->facts)), R"({"bytes":13,"kind":"image/png"})");
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_TRUE(lines.lines[0].starts_with("warning: pic.png: its file facts cannot be read ("));
  EXPECT_TRUE(lines.lines[0].ends_with("); the body gets its size and kind only\n"));
}

TEST_F(StagedFile, MissingCopyAndBadDigestAreRefused) {
  core::FileRef file;
  // Well formed but never stored, so this gets past the digest check and fails on the missing
  // copy.
  file.digest = std::string(64, 'a');
  file.name = "gone.bin";
  file.kind = "file";
  auto missing = store_file_with_facts(store, file, nullptr, lines);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot read gone.bin from the store: no such file");
  file.digest = "nope";
  auto bad = store_file_with_facts(store, file, nullptr, lines);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "gone.bin: not a digest: nope");
}

}  // namespace
}  // namespace zu::runtime

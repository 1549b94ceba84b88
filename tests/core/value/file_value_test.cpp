/*
 * Checks how a file value's local copy is read as bytes or summed up as facts, and the exact error
 * text when either is refused. Each test has a directory of its own: the fixture empties and
 * recreates it before the body runs, the helper writes files there, and it is deleted afterwards.
 * Errors about a copy that cannot be read carry the value's name, not its full path on disk.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/value/value.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;

class FileValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so two tests of this fixture do not share a directory
    // even when they run at the same time.
    dir_ = fs::temp_directory_path() /
           ("zu_file_value_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of a run that ended before TearDown; a path that does not exist is no error
    // for remove_all.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name must be a plain file name, because no subfolder is made for it. The digest is not
  // computed from the bytes.
  FileRef file_with(std::string_view name, std::string_view kind, std::string_view bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // test reads them back.
    std::ofstream(p, std::ios::binary) << bytes;
    FileRef f;
    f.digest = std::string(64, '0');
    f.kind = kind;
    f.name = name;
    f.path = p.string();
    f.size = bytes.size();
    return f;
  }

  fs::path dir_;
};

TEST_F(FileValueTest, NoLocalCopy) {
  FileRef f;
  // The path stays unset, and both functions stop there with the same text.
  f.name = "shots/a.png";
  EXPECT_EQ(file_value_facts(f).error(), "shots/a.png has no local copy");
  EXPECT_EQ(read_file_value(f).error(), "shots/a.png has no local copy");
}

TEST_F(FileValueTest, RemovedCopy) {
  FileRef f = file_with("gone.txt", "text/plain", "x");
  fs::remove(*f.path);
  EXPECT_EQ(file_value_facts(f).error(), "cannot read gone.txt: no such file");
  EXPECT_EQ(read_file_value(f).error(), "cannot read gone.txt: no such file");
}

TEST_F(FileValueTest, OnlyARegularFileWithinTheDocumentBoundIsRead) {
  // Its bytes are read to be parsed: a folder, a pipe or a document past the bound of every document
  // the program parses is refused before anything is read.
  FileRef folder = file_with("d.txt", "text/plain", "");
  // The regular file has to go first, since create_directory cannot take over its path.
  fs::remove(*folder.path);
  fs::create_directory(*folder.path);
  EXPECT_EQ(read_file_value(folder).error(), "cannot read d.txt: not a file");
  FileRef big = file_with("big.json", "json", "");
  // Only the file on disk grows; the value's own size stays 0, so the refusal must come from the
  // size on disk. The bound is inclusive: 16777217 bytes are refused, 16777216 are read.
  fs::resize_file(*big.path, (16 << 20) + 1);
  EXPECT_EQ(read_file_value(big).error(), "cannot read big.json: larger than 16 MiB");
  fs::resize_file(*big.path, 16 << 20);
  EXPECT_EQ(read_file_value(big)->size(), std::size_t{16} << 20);
}

TEST_F(FileValueTest, FactsOfAKindWithoutReader) {
  FileRef f = file_with("ten.txt", "text/plain", "0123456789");
  const auto facts = file_value_facts(f);
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ(facts->size(), 2u);
  // Looking at begin() also pins which fact comes first, which at() alone would not.
  EXPECT_EQ(facts->begin()->first, "bytes");
  EXPECT_EQ(facts->at("bytes"), JsonValue(10));
  EXPECT_EQ(facts->at("kind"), JsonValue("text/plain"));
}

TEST_F(FileValueTest, FormatRefusalStandsAsItIs) {
  // An empty copy can be opened, so the error comes from the JPEG check and gets no "cannot read"
  // prefix.
  FileRef f = file_with("empty.jpg", "image/jpeg", "");
  EXPECT_EQ(file_value_facts(f).error(), "not a JPEG picture (no start-of-image marker)");
}

TEST_F(FileValueTest, ReadsWholeCopy) {
  std::string big(200'000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a read that
  // stops at a zero byte or changes line ends fails.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  FileRef f = file_with("big.bin", "file", big);
  EXPECT_EQ(read_file_value(f).value(), big);
  EXPECT_EQ(read_file_value(file_with("empty.bin", "file", "")).value(), "");
}

}  // namespace
}  // namespace zu::core

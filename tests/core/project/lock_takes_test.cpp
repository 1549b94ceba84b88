// The lock file and takes files: reading with their refusals in order, and the texts they are written as.

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/takes_file.hpp"
#include "core/yaml/loader.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::TempTree;

// Checks the lock and takes formats from both sides: documents written into a temporary folder go
// through the readers, maps built in memory go through the writers, and written text is read back
// so that the two must agree. Refusals are judged by message and by error class, which is Io when
// the path cannot be read as a file and Document when its content is wrong. A missing file is
// neither; it reads as an empty map. The constant is 64 copies of one letter, and needs the round
// brackets: braces would make a two-character string.
const std::string kDigest(64, 'a');

// One path goes through three states: absent, a link whose target does not exist, and a folder.
// The first two read as an empty lock, while a folder under that name is an Io error.
TEST(LockFile, MissingFolderOrLinkToNothing) {
  TempTree t;
  EXPECT_EQ(read_project_lock(t.root()), LockMap{});
  t.link("vo.rude", t / "none");
  EXPECT_EQ(read_project_lock(t.root()), LockMap{});
  // Removes the link itself, which frees the name for the folder made next.
  fs::remove(t / "vo.rude");
  t.mkdir("vo.rude");
  auto folder = read_project_lock(t.root());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with("vo.rude: ")) << folder.error().message;
  EXPECT_EQ(folder.error().error_class, ErrorClass::Io);
}

TEST(LockFile, ReadsEntriesAndRefusesWhatTheSchemaRefuses) {
  TempTree t;
  t.write("vo.rude", "# c\nzu: lock/v1\nnodes:\n  nodes/tint.py#tint@2: " + kDigest + "\n  a.py#_b@10: " +
                         std::string(64, 'b') + "\n");
  auto lock = read_project_lock(t.root());
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(*lock, (LockMap{{"a.py#_b@10", std::string(64, 'b')}, {"nodes/tint.py#tint@2", kDigest}}));

  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // The starts that end in a colon and a space pin the place of the fault and leave the wording
  // after it open. A version written 01 is refused, and so is a digest given as a number.
  const Case cases[] = {
      {"zu: lock/v2\nnodes: {}\n", "vo.rude: a lock file starts with zu: lock/v1"},
      {"zu: lock/v1\n", "vo.rude: (document): "},
      {"zu: lock/v1\nnodes: {}\nextra: 1\n", "vo.rude: (document): "},
      {"zu: lock/v1\nnodes: {./x.py#a@1: aa}\n", "vo.rude: nodes"},
      {"zu: lock/v1\nnodes: {x.py#a@01: aa}\n", "vo.rude: nodes"},
      {"zu: lock/v1\nnodes: {x.py#a@1: 5}\n", "vo.rude: nodes.x.py#a@1: "},
      {"zu: lock/v1\nnodes: {x.py#a@1: ABC}\n", "vo.rude: nodes.x.py#a@1: "},
  };
  for (const auto& c : cases) {
    t.write("vo.rude", c.text);
    auto r = read_lock_file(t.root());
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_EQ(r.error().error_class, ErrorClass::Document) << c.text;
  }
}

TEST(LockFile, WrittenInKeyOrderAndReadBack) {
  // An empty lock still writes `nodes: {}`, because a document without nodes is refused on
  // reading.
  EXPECT_EQ(*write_lock({}), "# vo.rude: the source behind each versioned node type; commit it\nzu: lock/v1\nnodes: {}\n");
  LockMap lock;
  // Inserted with z first, so the order found in the text comes from the keys and not from
  // insertion.
  lock.emplace("z.py#z@1", kDigest);
  lock.emplace("a.py#a@1", std::string(64, 'b'));
  const std::string text = *write_lock(lock);
  EXPECT_LT(text.find("a.py#a@1"), text.find("z.py#z@1"));
  TempTree t;
  t.write("vo.rude", text);
  EXPECT_EQ(read_lock_file(t.root()), lock);
  // This key comes to 2,004 characters, and the writer answers with an error instead of text.
  EXPECT_FALSE(write_lock({{std::string(2000, 'k') + "#a@1", kDigest}}));
}

TEST(TakesFile, ReadsTakesInFileOrder) {
  TempTree t;
  // Two layers of escaping: the four backslashes here put two in the file, and YAML's double
  // quotes turn those into one, so the key read back is entity['it\'s'].draw. The keys are in no
  // sorted order, which lets the iteration below show that file order is kept.
  const auto path = t.write("poster.takes.yaml",
                            "poster: {take: 3.0}\nzu: {take: 1}\n\"entity['it\\\\'s'].draw\": {take: 2, result: " +
                                kDigest + "}\n");
  auto takes = read_takes(path, "poster.takes.yaml");
  ASSERT_TRUE(takes) << takes.error().message;
  ASSERT_EQ(takes->size(), 3u);
  auto it = takes->begin();
  EXPECT_EQ(it->first, "poster");
  // A whole number written as 3.0 counts as 3.
  EXPECT_EQ(it->second, (TakeChoice{3, std::nullopt}));
  ++it;
  EXPECT_EQ(it->first, "zu");
  ++it;
  EXPECT_EQ(it->first, "entity['it\\'s'].draw");
  EXPECT_EQ(it->second, (TakeChoice{2, kDigest}));

  EXPECT_EQ(read_takes(t / "none.takes.yaml", "none"), TakesMap{});
  EXPECT_EQ(takes_file_path(t.root(), "poster"), path);
}

TEST(TakesFile, Refusals) {
  TempTree t;
  t.mkdir("dir.takes.yaml");
  auto folder = read_takes(t / "dir.takes.yaml", "dir.takes.yaml");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().error_class, ErrorClass::Io);
  EXPECT_TRUE(folder.error().message.starts_with("dir.takes.yaml: ")) << folder.error().message;

  struct Case {
    std::string text;
    std::string_view message;  // whole, or its start when it ends with ": "
  };
  // In the third document b is at fault as well and comes first, yet c is reported: the upper
  // limit is checked over the entries before the lower bound is. The number is printed as a plain
  // integer, so 1e4 appears as 10000.
  const Case cases[] = {
      {"- a\n", "t.yaml: a takes file maps step paths to takes"},
      {"just text\n", "t.yaml: a takes file maps step paths to takes"},
      {"a: {take: 1}\nb: {take: 0}\nc: {take: 1001}\n", "t.yaml: c.take: 1001 is above 1000, the most takes a step may have"},
      {"a: {take: 1e4}\n", "t.yaml: a.take: 10000 is above 1000, the most takes a step may have"},
      {"a: {take: 0}\n", "t.yaml: a.take: "},
      {"a: {take: 2.5}\n", "t.yaml: a.take: "},
      {"a: {result: " + kDigest + "}\n", "t.yaml: a: "},
      {"a: {take: 1, extra: 1}\n", "t.yaml: a: "},
      {"Bad: {take: 1}\n", "t.yaml: "},
      {"a.: {take: 1}\n", "t.yaml: "},
  };
  for (const auto& c : cases) {
    const auto path = t.write("t.yaml", c.text);
    auto r = read_takes(path, "t.yaml");
    ASSERT_FALSE(r) << c.text;
    if (c.message.ends_with(": "))
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().error_class, ErrorClass::Document);
  }
}

TEST(TakesFile, WrittenSortedResultBeforeTake) {
  EXPECT_EQ(*write_takes("flows/p.takes.yaml", {}),
            "# flows/p.takes.yaml: written by `zezuv-ud reroll` and `zezuv-ud pick`; commit it\n");
  TakesMap takes;
  takes.insert_or_assign("poster", TakeChoice{2, std::nullopt});
  // Inserted in reverse of the expected order, so the positions below show sorting by step path.
  takes.insert_or_assign("entity['bo'].draw", TakeChoice{1, kDigest});
  takes.insert_or_assign("entity['ada'].draw", TakeChoice{4, std::nullopt});
  const std::string text = *write_takes("p", takes);
  const auto ada = text.find("ada"), bo = text.find("bo'"), poster = text.find("poster:");
  EXPECT_LT(ada, bo);
  EXPECT_LT(bo, poster);
  // `take: 1` occurs in bo's entry alone, the others having 4 and 2, so this compares the two
  // members of one entry.
  EXPECT_LT(text.find("result"), text.find("take: 1"));
  TempTree t;
  auto back = read_takes(t.write("p.takes.yaml", text), "p");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->at("entity['bo'].draw"), (TakeChoice{1, kDigest}));
  EXPECT_EQ(back->at("poster"), (TakeChoice{2, std::nullopt}));
}

}  // namespace
}  // namespace zu::core

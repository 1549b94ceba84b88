// The step attempt's file table: first entry wins, lookups copy, and many serving tasks share it.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {
namespace {

// Kind and size are fixed, so entries differ only in digest, name and key.
core::FileRef file(std::string digest, std::string name, std::optional<std::string> key = std::nullopt) {
  core::FileRef f;
  f.digest = std::move(digest);
  f.kind = "image/png";
  f.name = std::move(name);
  f.key = std::move(key);
  f.size = 10;
  return f;
}

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(RunFileTable, ADigestAlreadyHeldKeepsItsFirstEntry) {
  RunFileTable table;
  EXPECT_TRUE(table.insert_file_ref(file(kA, "input.png", "left")));
  // The second entry has the same digest but another name and key. It is dropped whole: insert
  // answers false and nothing is merged into the held entry.
  EXPECT_FALSE(table.insert_file_ref(file(kA, "output.png", "right")));
  auto got = table.lookup_run_file(kA);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input.png");
  EXPECT_EQ(got->key, std::optional<std::string>("left"));
}

TEST(RunFileTable, LooksUpOnlyWhatItWasHanded) {
  RunFileTable table;
  table.insert_file_ref(file(kA, "a.png"));
  EXPECT_FALSE(table.lookup_run_file(kB));
  // A prefix one character short finds nothing, so a lookup needs the full digest.
  EXPECT_FALSE(table.lookup_run_file(kA.substr(0, 63)));
  auto copy = table.lookup_run_file(kA);
  ASSERT_TRUE(copy);
  copy->name = "changed";
  EXPECT_EQ(table.lookup_run_file(kA)->name, "a.png") << "a lookup hands out a copy";
}

TEST(RunFileTable, ServingTasksShareItFromManyThreads) {
  RunFileTable table;
  std::vector<std::thread> threads;
  // The four threads insert the same 500 digests, so they compete for each entry. Whichever thread
  // wins, a lookup straight after an insert must find the digest.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 500; ++i) {
        std::string digest(64, '0');
        auto n = std::to_string(i);
        // Right-aligns the number in 64 zeros: for i = 42 the two characters at offset 62 are
        // replaced.
        digest.replace(64 - n.size(), n.size(), n);
        table.insert_file_ref(file(digest, "from " + std::to_string(t)));
        EXPECT_TRUE(table.lookup_run_file(digest));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string last(64, '0');
  // Rebuilds the digest of i = 499, whose three digits start at 64 - 3 = 61.
  last.replace(61, 3, "499");
  EXPECT_TRUE(table.lookup_run_file(last));
}

}  // namespace
}  // namespace zu::runtime

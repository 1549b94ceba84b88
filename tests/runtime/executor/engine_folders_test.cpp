/*
 * Compares the folder list made from an optional first path and a list of further ones, where
 * different spellings of one folder count once.
 */
#include <gtest/gtest.h>

#include "runtime/executor/engine_folders.hpp"

namespace zu::runtime {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(CollectEngineFolders, KeepsNamedFoldersOnceInFirstSeenOrder) {
  EXPECT_EQ(collect_engine_folders(std::filesystem::path("/work/p"), {"/work/p/"}), (Paths{"/work/p"}));
  EXPECT_EQ(collect_engine_folders(std::filesystem::path("/"), {"/work"}), (Paths{"/work"}));
  EXPECT_EQ(collect_engine_folders(std::nullopt, {}), Paths{});
  // A path ending in .. is dropped, like the bare root above. /work/./q keeps its spelling, and
  // /work/q repeats it.
  EXPECT_EQ(collect_engine_folders(std::filesystem::path("/work/p"), {"/work/q/..", "/work/./q", "/work/q"}),
            (Paths{"/work/p", "/work/./q"}));
  EXPECT_EQ(collect_engine_folders(std::nullopt, {"rel/dir", "rel//dir/"}), (Paths{"rel/dir"}));
}

}  // namespace
}  // namespace zu::runtime

#include "core/util/huge_pages.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The kernel's flags (smaps' VmFlags) of the mapping that holds `address`, or "" when none does.
std::string vm_flags_at(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uintptr_t end = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
      in_mapping = address >= start && address < end;
    } else if (in_mapping && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return "";
}

TEST(HugePages, MarksOnlyTheWholePagesInsideABlockOfItsOwn) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (modes.find("[never]") != std::string::npos || modes.empty())
    GTEST_SKIP() << "this kernel gives no huge pages: " << modes;
  // A mapping the test owns, so what else the allocator keeps beside it plays no part.
  constexpr std::size_t kSize = 5 * kHugePage;
  void* block = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + 1000 + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = ((start + kSize - 1000) & ~(kHugePage - 1)) - 1;
  ASSERT_LT(first, last);

  prefer_huge_pages(reinterpret_cast<char*>(block) + 1000, kSize - 2000);
  EXPECT_NE(vm_flags_at(first).find(" hg "), std::string::npos) << vm_flags_at(first);
  EXPECT_NE(vm_flags_at(last).find(" hg "), std::string::npos) << vm_flags_at(last);
  EXPECT_EQ(vm_flags_at(first - 1).find(" hg "), std::string::npos) << "a part page before is left alone";
  EXPECT_EQ(vm_flags_at(last + 1).find(" hg "), std::string::npos) << "a part page after is left alone";
  ::munmap(block, kSize);

  // Less than one whole page inside: nothing to mark, nothing touched.
  void* small = ::mmap(nullptr, kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(small, MAP_FAILED);
  const auto small_start = reinterpret_cast<std::uintptr_t>(small);
  prefer_huge_pages(small, kHugePage - 1);
  EXPECT_EQ(vm_flags_at(small_start).find(" hg "), std::string::npos);
  EXPECT_EQ(vm_flags_at(small_start + kHugePage - 1).find(" hg "), std::string::npos);
  ::munmap(small, kHugePage);
}

// The blocks a planning thread makes after the call lie in pages marked for huge pages, and keep what
// is written to them. In a child: the call changes the C library's settings for the whole process.
TEST(HugePages, APlanningThreadsBlocksAreCutFromMarkedRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its heaps apart from the C library's";
#else
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (modes.find("[never]") != std::string::npos || modes.empty())
    GTEST_SKIP() << "this kernel gives no huge pages: " << modes;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int verdict = 1;
    std::thread planner([&] {
      grow_heap_in_huge_pages();
      // About 16 MB in small blocks, as a plan's values and maps are.
      std::vector<char*> blocks;
      for (int i = 0; i < 8000; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(2000)));
        std::memset(blocks.back(), i & 0xff, 2000);
      }
      bool kept = true;
      for (int i = 0; i < 8000; ++i) kept = kept && blocks[i][1999] == static_cast<char>(i & 0xff);
      const bool marked =
          vm_flags_at(reinterpret_cast<std::uintptr_t>(blocks[4000])).find(" hg ") != std::string::npos;
      verdict = !kept ? 2 : !marked ? 3 : 0;
      for (char* block : blocks) std::free(block);
    });
    planner.join();
    ::_exit(verdict);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "a block lost what was written to it";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the blocks made after the call are not in marked pages";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace zu::core

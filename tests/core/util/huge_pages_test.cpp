#include "core/util/huge_pages.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

// The permissions of the mapping that holds `address`, or "" when none does.
[[maybe_unused]] std::string mapping_of(const void* address, std::uintptr_t* start_out = nullptr,
                                        std::uintptr_t* end_out = nullptr) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const std::size_t dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= start && at < end) {
      if (start_out) *start_out = start;
      if (end_out) *end_out = end;
      return perms;
    }
  }
  return "";
}

constexpr std::uintptr_t kHeapSpan = std::uintptr_t{64} << 20;

// The kernel's flags of the mapping that starts at `start` (smaps' VmFlags), or "" when none does.
[[maybe_unused]] std::string vm_flags_of(std::uintptr_t start) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      in_mapping = std::stoull(line.substr(0, dash), nullptr, 16) == start;
    } else if (in_mapping && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(HugePages, MarksTheThreadHeapAndKeepsWhatItHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap of the C library's shape";
#else
  // Blocks made on this thread and freed on the other land in that thread's cache: the heap must still be
  // found from a block of its own.
  std::vector<void*> foreign;
  for (int i = 0; i < 64; ++i) foreign.push_back(std::malloc(64));
  bool marked = false, kept = false;
  std::uintptr_t start = 0, end = 0, base = 0;
  std::string heap_perms;
  std::thread worker([&] {
    char* before = static_cast<char*>(std::malloc(3000));
    std::memset(before, 0x5a, 3000);
    for (void* block : foreign) std::free(block);
    marked = prefer_huge_pages_for_thread_heap();
    kept = true;
    for (int i = 0; i < 3000; ++i) kept = kept && before[i] == 0x5a;
    // The heap keeps serving blocks after the hint, well past where it had grown to.
    std::vector<char*> blocks;
    for (int i = 0; i < 4000; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(2000)));
      std::memset(blocks.back(), i & 0xff, 2000);
    }
    for (int i = 0; i < 4000; ++i) kept = kept && blocks[i][1999] == static_cast<char>(i & 0xff);
    base = reinterpret_cast<std::uintptr_t>(before) & ~(kHeapSpan - 1);
    heap_perms = mapping_of(reinterpret_cast<void*>(base), &start, &end);
    for (char* block : blocks) std::free(block);
    std::free(before);
  });
  worker.join();
  ASSERT_TRUE(marked);
  EXPECT_TRUE(kept);
  EXPECT_EQ(heap_perms, "rw-p");
  EXPECT_LE(start, base);
  EXPECT_GE(end, base + kHeapSpan) << "the whole heap is writable at once";
#endif
}

TEST(HugePages, EndingTheHintMarksTheHeapForSmallPagesAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap of the C library's shape";
#else
  std::string hinted, ended, ended_again;
  bool marked = false;
  std::thread worker([&] {
    void* block = std::malloc(3000);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block) & ~(kHeapSpan - 1);
    marked = prefer_huge_pages_for_thread_heap();
    hinted = vm_flags_of(base);
    end_huge_pages_for_thread_heap();
    ended = vm_flags_of(base);
    end_huge_pages_for_thread_heap();  // once is all it undoes
    ended_again = vm_flags_of(base);
    std::free(block);
  });
  worker.join();
  ASSERT_TRUE(marked);
  EXPECT_NE(hinted.find(" hg"), std::string::npos) << hinted;
  EXPECT_EQ(ended.find(" hg"), std::string::npos) << ended;
  EXPECT_NE(ended.find(" nh"), std::string::npos) << ended;
  EXPECT_EQ(ended_again, ended);
#endif
}

TEST(HugePages, LeavesTheMainHeapAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap of the C library's shape";
#else
  void* block = std::malloc(4096);
  const std::string before = mapping_of(block);
  EXPECT_FALSE(prefer_huge_pages_for_thread_heap())
      << "the main thread's heap grows by brk, not in a mapping";
  EXPECT_EQ(mapping_of(block), before);
  std::free(block);
#endif
}

}  // namespace
}  // namespace zu::core

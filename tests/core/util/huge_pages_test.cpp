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
std::string mapping_of(const void* address, std::uintptr_t* start_out = nullptr,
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

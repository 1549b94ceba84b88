#include "core/util/huge_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace zu::core {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// The largest threshold the C library takes on a 64-bit system, and its first one.
constexpr int kLargestHeapBlock = 32 << 20;
constexpr int kFirstThreshold = 128 * 1024;
// What the heap is grown by at once, below that threshold: two thirds of what a plan of 10,000 instances
// fills. More (30 MB) saved 400 more faults and held half a megabyte more, the rounding of its last pages.
constexpr std::size_t kPlanningRoom = std::size_t{24} << 20;

}  // namespace

void grow_heap_in_huge_pages() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;  // the sanitizer's allocator keeps its heaps apart from the C library's
#else
  // The room is cut from the heap, not mapped apart, and never touched: the library makes that much of
  // its heap writable at once, and the hint marks its pages. A thread's heap keeps both once the block
  // is freed and its top handed back, so the blocks that follow grow into it in 2 MB pages; the main
  // heap gives it back whole, which leaves small pages as before.
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  void* room = std::malloc(kPlanningRoom);
  ::mallopt(M_MMAP_THRESHOLD, kFirstThreshold);
  if (room == nullptr) return;
  prefer_huge_pages(room, kPlanningRoom);
  std::free(room);
#endif
}

void prefer_huge_pages(void* data, std::size_t size) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zu::core

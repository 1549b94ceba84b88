#include "core/util/huge_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zu::core {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// The C library's thread heaps are mappings of this size aligned to it (twice the largest mmap threshold
// on a 64-bit system); the heap's header is at its start.
constexpr std::uintptr_t kThreadHeap = std::uintptr_t{64} << 20;

// The header the C library keeps at the start of a thread heap.
struct ThreadHeapHeader {
  void* arena;
  void* previous;
  std::size_t size;
  std::size_t writable_size;
  std::size_t page_size;
};

// Whether [base, end) is covered without a gap by private anonymous mappings, each writable or
// inaccessible, with `base` and `probe` in writable ones: what a thread heap of the C library looks like.
[[maybe_unused]] bool looks_like_thread_heap(std::uintptr_t base, std::uintptr_t end, std::uintptr_t probe) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool probe_found = false;
  bool base_found = false;
  bool fits = true;
  std::uintptr_t covered = base;
  char line[512];
  while (fits && std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0, stop = 0, offset = 0, inode = 0;
    char perms[5] = {};
    char device[16] = {};
    int used = 0;
    if (std::sscanf(line, "%lx-%lx %4s %lx %15s %lu %n", &start, &stop, perms, &offset, device, &inode,
                    &used) < 6)
      continue;
    if (stop <= base || start >= end) continue;
    const char* path = line + used;
    const bool anonymous = inode == 0 && (*path == '\n' || *path == '\0');
    const bool writable = std::strcmp(perms, "rw-p") == 0;
    if (!anonymous || !(writable || std::strcmp(perms, "---p") == 0)) fits = false;
    if (start > covered) fits = false;
    covered = std::max<std::uintptr_t>(covered, stop);
    if (base >= start && base < stop) base_found = writable;
    if (probe >= start && probe < stop) probe_found = writable;
  }
  std::fclose(maps);
  return fits && base_found && probe_found && covered >= end;
}

// The thread heap this thread marked, if it marked one.
thread_local void* marked_heap = nullptr;

}  // namespace

void keep_large_blocks_apart() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

bool prefer_huge_pages_for_thread_heap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;  // the sanitizer's allocator has heaps of another shape
#else
  // Above the sizes the thread's cache holds, whose blocks may come from any thread's heap.
  void* probe = std::malloc(4096);
  if (!probe) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const std::uintptr_t base = address & ~(kThreadHeap - 1);
  if (!looks_like_thread_heap(base, base + kThreadHeap, address)) return false;
  auto* header = reinterpret_cast<ThreadHeapHeader*>(base);
  if (header->page_size != static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) || header->size > kThreadHeap ||
      header->writable_size < header->size || header->writable_size > kThreadHeap ||
      address < base + sizeof(ThreadHeapHeader) || address >= base + header->size)
    return false;
  void* start = reinterpret_cast<void*>(base);
  if (::madvise(start, kThreadHeap, MADV_HUGEPAGE) != 0) return false;
  // The library makes its heap writable a page at a time as it grows, so the writable part never holds a
  // whole huge page when it is first touched. Writable at once, the hint takes; the library's own later
  // calls to make it writable change nothing.
  if (::mprotect(start, kThreadHeap, PROT_READ | PROT_WRITE) != 0) return false;
  // The library's own record of how much is writable follows, or it goes on asking a page at a time,
  // and each ask stops every other thread of the process to flush its page tables.
  header->writable_size = kThreadHeap;
  marked_heap = start;
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Nor is the top of the heap handed back whenever a large block at it is freed: the next growth would
  // take the same huge pages from the kernel again, zeroed, and each hand-back splits one.
  ::mallopt(M_TRIM_THRESHOLD, kThreadHeap);
  return true;
#endif
}

void end_huge_pages_for_thread_heap() {
  if (!marked_heap) return;
  ::madvise(marked_heap, kThreadHeap, MADV_NOHUGEPAGE);
  marked_heap = nullptr;
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // What the heap holds free goes back now, or new small blocks would keep whole huge pages resident.
  ::malloc_trim(0);
}

void prefer_huge_pages(void* data, std::size_t size) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zu::core

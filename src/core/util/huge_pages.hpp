#pragma once
// Hints that memory a large plan fills be backed by huge pages. On this kind of machine the first touch of
// a 4 KB page costs far more than the work that fills it, so a graph of many thousand instances spends
// most of its time faulting pages in. The hints change no value and no answer; where the memory is not
// what they expect they do nothing.

#include <cstddef>

namespace zu::core {

// The program's own setting from its start: large blocks (a long workflow's graph tables) are mapped
// apart and go back when freed, and so does a heap's free top past 128 KB. By default the thresholds
// rise after the first such free, and a long run's heap then keeps the pages of every graph it built
// resident beside the next.
void keep_large_blocks_apart();

// The calling thread's malloc heap, when it is a heap of its own (a thread arena of the C library): made
// writable at once and marked for huge pages, so that it grows by 2 MB pages instead of 4 KB ones; blocks
// of up to 32 MB are then kept in it too, so that no table is mapped apart in small pages, and its free
// top is kept rather than handed back. Does nothing
// on the main thread's heap or when the mapping is not the one it looks for. Returns whether it marked
// the heap.
bool prefer_huge_pages_for_thread_heap();
// Undoes the hint of this thread, if it gave one, for what the heap grows by from now on: a long run's
// many small and short-lived blocks would hold far more memory in huge pages than they fill. What the
// heaps hold free is handed back at once and large blocks are mapped apart again; free tops stay kept
// afterwards, for the caller to hand back (malloc_trim) when it knows much is free, as a run does
// before it builds each new graph.
void end_huge_pages_for_thread_heap();

// The whole 2 MB pages inside [data, data + size): a block of its own mapping (a large vector's room).
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace zu::core

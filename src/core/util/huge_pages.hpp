#pragma once
// Hints that memory a large plan fills be backed by huge pages. On this kind of machine the first touch of
// a 4 KB page costs far more than the work that fills it, so a graph of many thousand instances spends
// much of its time faulting pages in. The hints change no value and no answer.

#include <cstddef>

namespace zu::core {

// For a verb that plans and ends: the calling thread's heap grown at once by room for a large plan and
// that room marked for huge pages. Only the C library's own calls and a hint on a block the caller
// held are used; a heap that cannot grow is left as it is. After it, blocks of 128 KB or more are
// mapped apart for the rest of the process (the C library's first threshold, no longer raised as blocks
// are freed). Nothing is done under a sanitizer.
void grow_heap_in_huge_pages();

// Marks the whole 2 MB pages inside [data, data + size) for huge pages: a block the program owns that is
// a mapping of its own (a large vector's room, mapped apart as the call above leaves large blocks).
// Nothing outside those whole pages is touched; where the kernel has no huge pages the hint does nothing.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace zu::core

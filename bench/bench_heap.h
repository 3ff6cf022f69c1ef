// bench_heap.h - keeps the C library's heap where a benchmark left it.
//
// glibc's trim and map thresholds move with what a program frees: after some frees it
// returns the top of its heap to the system (or maps a large block on its own) and faults
// the pages in again at the next iteration, after others it does not. Which one happens
// depends on what the other side of a comparison left behind, so the same peer measured
// 73 or 330 us for one document, and a million-element vector 0.44 or 6.4 ms. Including
// this header fixes both thresholds for the whole program: blocks up to 32 MiB come from
// the heap, and the heap keeps up to 128 MiB of free top, so every side reuses memory the
// process already has and each side's time is its own.
#ifndef KESTRO_BENCH_HEAP_H
#define KESTRO_BENCH_HEAP_H

#if defined(__GLIBC__)
#include <malloc.h>

namespace bench_heap {
inline const bool kept = [] {
    return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 20) == 1;
}();
} // namespace bench_heap
#endif

#endif

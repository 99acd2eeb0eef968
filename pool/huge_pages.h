// Hints for large arrays that are written right after they are made: ask
// for transparent huge pages, and bring the pages in on every core before
// the first write. A first touch costs a page fault (the system clears the
// page, on a virtual machine the host may too); on 4 KiB pages most of the
// time of writing a fresh array of hundreds of megabytes goes there, and a
// plain fill takes every fault on one thread. Both are hints only: where
// the system has neither, memory behaves as without them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdlib>

#include "pool/parallel_for.h"

namespace tn::pool {

inline constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// The whole huge pages inside [p, p + bytes): [lo, hi), empty when hi <= lo.
struct PageRange {
    uintptr_t lo = 0, hi = 0;
    bool empty() const { return hi <= lo; }
    size_t bytes() const { return empty() ? 0 : hi - lo; }
};

inline PageRange huge_page_range(const void* p, size_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(p);
    return {(begin + kHugePage - 1) & ~(kHugePage - 1), (begin + bytes) & ~(kHugePage - 1)};
}

// Asks the system to back the whole huge pages inside [p, p + bytes) with
// huge pages. Nothing is written.
inline void advise_huge(const void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const PageRange r = huge_page_range(p, bytes);
    if (!r.empty()) ::madvise(reinterpret_cast<void*>(r.lo), r.bytes(), MADV_HUGEPAGE);
#else
    (void)p, (void)bytes;
#endif
}

// advise_huge, then the pages of [p, p + bytes) brought in for writing: the
// whole huge pages by every core (one huge page a work item, so arrays of a
// few MB use every core too), the small pages at either end by the caller
// (one call brings in many pages for less than a fault each). Contents are
// unchanged.
inline void advise_and_populate(const void* p, size_t bytes) {
    advise_huge(p, bytes);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (bytes == 0) return;
    static const uintptr_t small = uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(p) & ~(small - 1);
    const auto end = (reinterpret_cast<uintptr_t>(p) + bytes + small - 1) & ~(small - 1);
    auto populate = [](uintptr_t lo, uintptr_t hi) {
        if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
    };
    const PageRange r = huge_page_range(p, bytes);
    if (r.empty()) {
        populate(begin, end);
        return;
    }
    populate(begin, r.lo);
    populate(r.hi, end);
    constexpr uint64_t kChunk = kHugePage;  // bytes a work item brings in
    parallel_for_ranges(r.bytes(), kChunk, 0, [&](uint64_t b, uint64_t e) { populate(r.lo + b, r.lo + e); });
#endif
}

// The process heap made for a run that builds and drops many arrays of a few
// MB (the stages of a mesh run): arrays up to 32 MB come from the heap, up
// to 128 MB of freed memory stays there for the next ones instead of going
// back to the system, and the heap's first 128 MB are asked to be backed by
// huge pages. Each first touch of a 4 KiB page costs a fault, on this kind
// of virtual machine tens of microseconds; a mode cdt run on a small surface
// spent a third of its processor time in them. Called once, first thing in
// the program; where the C library is not glibc (or is replaced, as under
// the sanitizers) it changes nothing that matters.
inline void prepare_heap() {
#if defined(__GLIBC__) && defined(__linux__)
    constexpr int kHeapArray = 32 << 20;   // largest block the heap serves
    constexpr int kKeptFree = 128 << 20;   // freed memory kept at the heap's top
    constexpr size_t kHugeHeap = size_t{128} << 20;
    if (::mallopt(M_MMAP_THRESHOLD, kHeapArray) != 1) return;
    ::mallopt(M_TRIM_THRESHOLD, kKeptFree);
    // One block grows the heap by kHugeHeap (untouched, so nothing becomes
    // resident); the heap from there to its end gets the hint and stays
    // after the free. Later growth comes in steps of kHeapArray.
    ::mallopt(M_TOP_PAD, int(kHugeHeap));
    void* block = std::malloc(size_t(kHeapArray) / 2);
    ::mallopt(M_TOP_PAD, kHeapArray);
    if (block == nullptr) return;
    const void* end = ::sbrk(0);
    if (end != reinterpret_cast<void*>(-1) && end > block)
        advise_huge(block, size_t(static_cast<const char*>(end) - static_cast<const char*>(block)));
    std::free(block);
#endif
}

// Hands the heap's free pages back to the system, where the run has just
// freed much more than the next stages will take (the heap otherwise keeps
// up to 128 MB of it resident, prepare_heap).
inline void return_free_pages() {
#if defined(__GLIBC__) && defined(__linux__)
    ::malloc_trim(0);
#endif
}

}  // namespace tn::pool

// The malloc family of bench_kit: each call goes to the C library's own
// entry (__libc_*), and while counting is on the usable size of each block
// made or freed moves a running total and its peak. Blocks freed that were
// made before the start lower the total below the baseline, as they lower
// the heap.
#include "bench/kit/heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> held{0}, peak{0};

void add(void* p) {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
    const int64_t now = held.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                        int64_t(malloc_usable_size(p));
    int64_t top = peak.load(std::memory_order_relaxed);
    while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
}

void remove(void* p) {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
    held.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace kor_bench {

void heap_count_start() {
    held = 0;
    peak = 0;
    counting = true;
}

size_t heap_count_stop() {
    counting = false;
    return size_t(peak.load());
}

}  // namespace kor_bench

extern "C" {

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    add(p);
    return p;
}

void free(void* p) {
    remove(p);
    __libc_free(p);
}

void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    add(p);
    return p;
}

void* realloc(void* old, size_t n) {
    const int64_t before = old != nullptr && counting.load(std::memory_order_relaxed) ? int64_t(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p == nullptr && n != 0) return p;  // the old block stays
    held.fetch_sub(before, std::memory_order_relaxed);
    add(p);
    return p;
}

void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    add(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) { return memalign(4096, n); }

}  // extern "C"

// The codec's growable output buffer (malloc/realloc/free, so that callers
// and engines may hand the bytes around as plain C memory).
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/codec.h"

namespace orbasu::zlib {

// Owns one malloc block: append asks grow_for for room, grow_for picks the new capacity and
// reserve reallocates, while a move hands the block over and leaves the source empty, so that it
// is freed once.
Buffer::~Buffer() { std::free(data); }

Buffer::Buffer(Buffer&& o) noexcept : data(o.data), len(o.len), cap(o.cap) {
    o.data = nullptr;
    o.len = o.cap = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        std::free(data);
        data = o.data;
        len = o.len;
        cap = o.cap;
        o.data = nullptr;
        o.len = o.cap = 0;
    }
    return *this;
}

void Buffer::reserve(uint64_t n) {
    if (cap >= n) return;
    if (n > SIZE_MAX) throw std::bad_alloc();
    void* p = std::realloc(data, static_cast<size_t>(n));
    // A failed realloc leaves the old block allocated, so data is replaced only after this test.
    if (!p) throw std::bad_alloc();
    data = static_cast<uint8_t*>(p);
    cap = n;
}

void Buffer::grow_for(uint64_t k) {
    if (k > UINT64_MAX - len) throw std::bad_alloc();
    uint64_t want = len + k;
    if (want <= cap) return;
    // Doubling keeps many small appends cheap, and the test stops 2 * cap from wrapping. With cap
    // 4096 and len 4000, k = 5000 wants 9000, above the doubled 8192, so n becomes 9000.
    uint64_t n = cap > UINT64_MAX / 2 ? UINT64_MAX : 2 * cap;
    if (n < 4096) n = 4096;
    if (n < want) n = want;
    reserve(n);
}

void Buffer::append(const void* bytes, uint64_t n) {
    if (n == 0) return;
    grow_for(n);
    std::memcpy(data + len, bytes, static_cast<size_t>(n));
    len += n;
}

void Buffer::release() {
    std::free(data);
    data = nullptr;
    len = cap = 0;
}

}  // namespace orbasu::zlib

// Least-significant-bit-first bit writer over a codec Buffer: values are
// gathered in a 64-bit accumulator and moved to the Buffer 32 bits at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/codec.h"

namespace orbasu::zlib::detail {

struct BitWriter {
    Buffer* out = nullptr;  // the Buffer appended to
    uint64_t bits = 0;      // pending bits, the next one at bit 0
    int32_t count = 0;      // bits held, 0..31 between calls

    // Appends the low n bits of `value` (n <= 32, higher bits of value zero).
    void put(uint32_t value, int32_t n) {
        bits |= uint64_t(value) << count;
        count += n;
        if (count >= 32) {
            if (out->cap - out->len < 4) out->grow_for(4);
            uint8_t* d = out->data + out->len;
            d[0] = uint8_t(bits);
            d[1] = uint8_t(bits >> 8);
            d[2] = uint8_t(bits >> 16);
            d[3] = uint8_t(bits >> 24);
            out->len += 4;
            bits >>= 32;
            count -= 32;
        }
    }

    // Appends the held bits byte by byte, the last byte padded with zeros,
    // and leaves the writer empty (on a byte boundary).
    void flush() {
        while (count > 0) {
            uint8_t b = uint8_t(bits);
            out->append(&b, 1);
            bits >>= 8;
            count -= 8;
        }
        bits = 0;
        count = 0;
    }
};

}  // namespace orbasu::zlib::detail

// The own deflate decoder: two-level Huffman tables, the bit reader, dynamic
// block headers, the symbol loop and the block loop behind own_segment().
//
// Table entries are 32-bit words (the layout of zlib's and libdeflate's fast
// decoders): one lookup of the next `bits` input bits gives a literal, a
// length or distance base with its extra-bit count, the end of block, or a
// link to a sub-table for codes longer than the root width.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/inflate.h"

namespace orbasu::zlib::detail {

// Entry layout:
//   bits 0..3   input bits consumed (code length, length minus root width in
//               a sub-table, or the root width for a link)
//   bits 4..7   kind (below)
//   bits 8..15  kind 1: extra bits; kind 3: sub-table index width
//   bits 16..31 kind 0: literal byte; kind 1: base; kind 3: sub-table start
enum : uint32_t {
    kEntryLiteral = 0,
    kEntryBase = 1,  // length or distance base plus extra bits
    kEntryEnd = 2,   // end of block
    kEntryLink = 3,
    kEntryInvalid = 4,
};
inline constexpr uint32_t kInvalidEntry = 0x40;  // kind invalid, consumes 0 bits

// A decoding table for one code: the root table of 2^bits entries, then the
// sub-tables one after another.
struct HuffTable {
    std::vector<uint32_t> entries;
    uint32_t bits = 0;  // root index width (10 literal/length, 8 distance)
};

// Builds `table` from n code lengths (each 0..15, 0 = no code) with root
// width `bits`; distance selects the distance alphabet, else literal/length.
// Incomplete codes are accepted (unreached patterns are invalid entries).
// Returns false for an over-subscribed code and leaves table untouched.
bool huff_table(const uint8_t* lengths, uint32_t n, uint32_t bits, bool distance,
                HuffTable& table);

// The tables of the fixed code, built once per process on first use.
struct FixedTables {
    HuffTable litlen;  // root 10, no sub-tables
    HuffTable dist;    // root 8; symbols 30 and 31 invalid
};
const FixedTables& fixed_tables();

// Decoding state of one range.
//
// Bit reader: bitbuf holds bitcount valid bits, the next input bit in bit 0;
// pos is the next input byte not yet in bitbuf. Near the end of the input the
// reader supplies zero bytes and pos runs past size, but never by more than
// kLookahead: a refill that would go further means the decoder already
// consumed bits beyond the input, and sets `overrun`, which ends the range
// as failed right away (so a cut-off stream cannot spin on zero bits).
struct Inflater {
    static constexpr uint64_t kLookahead = 8;

    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;
    uint64_t bitbuf = 0;
    uint32_t bitcount = 0;
    Out* out = nullptr;
    bool overrun = false;

    uint64_t bit_position() const { return pos * 8 - bitcount; }
    // Loads the reader at bit position b (a fresh start).
    void start(uint64_t b);
    // Tops up bitbuf to at least 56 bits (whole bytes only).
    void refill() {
        if (size >= 8 && pos <= size - 8) {
            uint64_t w;
            __builtin_memcpy(&w, data + pos, 8);
            bitbuf |= le64(w) << bitcount;
            pos += (63 - bitcount) >> 3;
            bitcount |= 56;
        } else {
            refill_tail();
        }
    }
    void refill_tail();
    uint32_t take(uint32_t n) {  // n <= bitcount, n < 32
        uint32_t v = static_cast<uint32_t>(bitbuf & ((uint64_t{1} << n) - 1));
        bitbuf >>= n;
        bitcount -= n;
        return v;
    }
    // Reads a dynamic block header and builds both tables; false when it is
    // malformed (or runs past the input).
    bool header(HuffTable& litlen, HuffTable& dist);
    // Decodes one block's symbols through its end-of-block code; false on an
    // invalid code or distance, input overrun, or output that cannot grow.
    bool codes(const HuffTable& litlen, const HuffTable& dist);
    // One stored block after its 3 header bits; false when malformed.
    bool stored();

    static uint64_t le64(uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return __builtin_bswap64(w);
#else
        return w;
#endif
    }
};

}  // namespace orbasu::zlib::detail

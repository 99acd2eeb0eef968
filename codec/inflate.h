// The read side of the codec: the decoder's output record and the decoding
// entry points below the framing.
//
// A deflate stream (RFC 1951) is decoded by range: from a bit position where
// a block begins up to a stop bound, after which decoding ends at the first
// block boundary. Large streams written in independently flushed chunks
// (each ending with the empty stored block 00 00 FF FF) are split at those
// markers and the pieces decoded on several threads; a piece is kept only
// where the decoding before it ended exactly at its first bit, so the result
// is always that of a serial decode. inflate_framed and parflate::inflate
// (declared in codec/codec.h) add the zlib / gzip / raw framing on top.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"

namespace orbasu::zlib::detail {

// No stop bound / no output ceiling.
inline constexpr uint64_t kNoBound = UINT64_MAX;

// Largest output a deflate stream of `compressed` bytes can decode to: the
// densest code spends 2 bits on a 258-byte match, so 1032 bytes per input
// byte. Saturates instead of overflowing.
inline constexpr uint64_t max_inflated_size(uint64_t compressed) {
    return compressed > UINT64_MAX / 1032 ? UINT64_MAX : compressed * 1032;
}

// Output of every decoder in the codec (own engine and system zlib alike).
// Bytes already in the record are history: back-references may reach into
// them.
struct Out {
    uint8_t* data = nullptr;  // output bytes; new bytes go to data + len
    uint64_t len = 0;         // bytes written so far, <= cap
    uint64_t cap = 0;         // bytes usable at data
    // Owner of the bytes, or null: then data/cap are a fixed caller buffer
    // and the output never exceeds cap. With a buffer, data/cap mirror it
    // and are refreshed after every growth; the entry points bring the
    // buffer's len up to `len` when they finish.
    Buffer* buffer = nullptr;
    // Output ceiling: the most bytes the record should end up holding (its
    // history included). Growth is refused past 16 MiB beyond it, and the
    // block loop stops (unfinished) at the first block boundary where len
    // has gone past it. Set it whenever the decoded size is known (a gzip
    // ISIZE, an array size) so a corrupt stream cannot grow the output
    // without end; a stream of exactly that size still decodes.
    // kNoBound = no ceiling.
    uint64_t limit = kNoBound;

    // Record over a growable buffer (its bytes are history).
    static Out over(Buffer& b, uint64_t limit = kNoBound) {
        return Out{b.data, b.len, b.cap, &b, limit};
    }
    // Record over a fixed caller buffer of `cap` bytes, empty.
    static Out fixed(uint8_t* data, uint64_t cap) { return Out{data, 0, cap, nullptr, kNoBound}; }

    // True when n more bytes can be written at data + len, growing the
    // buffer if need be (max(2 cap, 64 KiB, len + n)); false for a fixed
    // buffer that is too small or growth refused by the ceiling. Does not
    // change len. Throws std::bad_alloc when the allocation fails.
    bool room(uint64_t n);
    // Brings the owning buffer's len up to len (no-op without a buffer).
    void sync() {
        if (buffer) buffer->len = len;
    }
};

// Outcome of decoding a range.
struct SegmentResult {
    int32_t status = 2;    // 0 final block decoded; 1 stopped at a block boundary
                           // (bound or ceiling reached); 2 failed
    uint64_t end_bit = 0;  // bit position where decoding stopped; for 0 and 1
                           // just after the last block decoded
};

// Decodes whole blocks of the deflate stream data[0, size) from `start_bit`
// (where a block begins) into out, stopping at the first block boundary at or
// after `end_bound` (a bit position, kNoBound for none). engine
// Engine::system uses the system zlib (libz_segment; it must be bound), any
// other value the own decoder. The input is untrusted; out only grows.
// After the final block the system zlib reports the next byte boundary as
// end_bit (it drops the rest of that byte); the own decoder the exact bit.
SegmentResult segment(Engine engine, const uint8_t* data, uint64_t size, uint64_t start_bit,
                      uint64_t end_bound, Out& out);

// The system-zlib form of segment(); the zlib binding must be ok.
SegmentResult libz_segment(const uint8_t* data, uint64_t size, uint64_t start_bit,
                           uint64_t end_bound, Out& out);

// The own-engine form of segment().
SegmentResult own_segment(const uint8_t* data, uint64_t size, uint64_t start_bit,
                          uint64_t end_bound, Out& out);

// Where inflate_body would split data[0, size) for `threads` threads: the
// offsets just after the first 00 00 FF FF in each of up to 8 probe ranges
// per thread (ranges of at least 1 MiB), ascending. Empty when the input
// has no such marker (it then decodes serially).
std::vector<uint64_t> split_points(const uint8_t* data, uint64_t size, int threads);

// Decodes one whole raw deflate stream at data[0, size) (trailing bytes, such
// as a trailer and further gzip members, may follow) into out, appending
// after what it holds; in parallel when threads allow and the input is
// 4 MiB or more. threads <= 0: all hardware threads. engine Engine::system
// uses the bound system zlib, anything else the own decoder. end_bit
// receives the bit position just after the final block. Returns true when
// the final block was decoded. With a buffer, its len equals out.len on
// return. Throws std::bad_alloc when the calling thread runs out of memory.
bool inflate_body(const uint8_t* data, uint64_t size, Out& out, int threads, Engine engine,
                  uint64_t& end_bit);

}  // namespace orbasu::zlib::detail

// The codec's own deflate encoder (RFC 1951) for one chunk held in memory.
//
// Per-level search limits follow zlib's configuration table; the hashing,
// the match rules, the block-type choice and the Huffman construction are
// our own. Each chunk is compressed on its own (no match reaches into an
// earlier chunk, no block is final) and ends byte-aligned with an empty
// stored block (00 00 FF FF), so chunk outputs concatenate into one stream.
// Code lengths come from the in-place minimum-redundancy method of Moffat and
// Katajainen ("In-place calculation of minimum-redundancy codes", 1995),
// limited to 15 (7 for the code-length code) by moving overflow down.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/detail/bit_writer.h"

namespace orbasu::zlib::detail {

struct LevelRow {
    uint16_t good;       // matches at least this long shorten the chain budget to chain / 4
    uint16_t lazy;       // lazy: no search once the pending match is this long;
                         // greedy: longest match whose inner positions are hashed
    uint16_t nice;       // a match this long ends the search
    uint16_t chain;      // candidates looked at per search
    uint8_t lazy_match;  // 0 greedy, 1 lazy evaluation
};

inline constexpr LevelRow kLevels[10] = {
    {0, 0, 0, 0, 0},          {4, 4, 8, 4, 0},          {4, 5, 16, 8, 0},
    {4, 6, 32, 32, 0},        {4, 4, 16, 16, 1},        {8, 16, 32, 32, 1},
    {8, 16, 128, 128, 1},     {8, 32, 128, 256, 1},     {32, 128, 258, 1024, 1},
    {32, 258, 258, 4096, 1},
};

// Constant code tables, built once per process.
struct DeflateTables {
    uint8_t len_code[259];         // match length 3..258 -> length code 0..28
    uint8_t dist_small[256];       // distance 1..256, indexed by distance - 1
    uint8_t dist_large[256];       // distance 257..32768, indexed by (distance - 1) >> 7
    uint8_t fixed_lit_len[288];    // fixed literal/length code lengths
    uint16_t fixed_lit_code[288];  // their codes, bit-reversed
    uint8_t fixed_dist_len[30];    // 5 each
    uint16_t fixed_dist_code[30];  // bit-reversed
};
const DeflateTables& deflate_tables();

// Distance code of a distance 1..32768.
inline uint32_t dist_code(const DeflateTables& t, uint32_t d) {
    return d <= 256 ? t.dist_small[d - 1] : t.dist_large[(d - 1) >> 7];
}

// Code lengths of at most `limit` bits for `counts[0..n)`; always at least
// two codes. Changes: lengths.
void huff_lengths(const uint32_t* counts, int32_t n, int32_t limit, uint8_t* lengths);

// Canonical codes (RFC 1951 3.2.2) from lengths, bit-reversed for
// least-significant-first output. Changes: codes.
void canonical_codes(const uint8_t* lengths, int32_t n, uint16_t* codes);

class Deflater {
public:
    explicit Deflater(int32_t level);

    // Compresses one chunk into blocks on `w` (never final), ending with an
    // empty stored block, byte-aligned. Changes: w and its Buffer.
    void chunk(const uint8_t* data, uint64_t n, BitWriter& w);

    // Writes n bytes as stored blocks (n = 0 gives one empty block); BFINAL
    // on the last piece when `last`. Changes: w.
    static void stored(const uint8_t* bytes, uint64_t n, BitWriter& w, bool last);

    // Longest match at p along the chain starting at head value c, longer
    // than b; 0 when none. Sets distance when a match is returned.
    uint64_t longest(uint64_t p, uint32_t c, uint64_t b, uint64_t& distance) const;

    // Writes the pending block in the cheapest block type and empties it.
    void block(BitWriter& w, bool last);

private:
    void greedy(BitWriter& w);
    void lazy_loop(BitWriter& w);
    uint32_t insert(uint64_t p);  // enters p, returns the head value it displaced
    void literal(uint64_t p);
    void match(uint64_t p, uint64_t length, uint64_t distance);
    void symbols(BitWriter& w, const uint16_t* lcodes, const uint8_t* llens,
                 const uint16_t* dcodes, const uint8_t* dlens) const;

public:
    int32_t level;
    uint16_t good, lazy, nice, chain;
    uint8_t lazy_match;
    std::vector<uint32_t> head;  // 32768 hash heads: position + 1 of the latest string, 0 none
    std::vector<uint16_t> prev;  // 32768 links: entry p mod 32768 = distance from p back to the
                                 // string p displaced from its head; 0xFFFF when none within 32768
    std::vector<uint32_t> syms;  // pending symbols: literal byte << 16, match length << 16 | distance
    uint64_t nsyms = 0;
    uint32_t lit_freq[286];   // literal/length symbol counts of the pending block
    uint32_t dist_freq[30];   // distance code counts of the pending block
    const uint8_t* input = nullptr;
    uint64_t input_len = 0;
    uint64_t start = 0;  // first input position of the pending block
    uint64_t pos = 0;    // input position the pending symbols reach
};

// Symbols a block holds at most before it is written.
inline constexpr uint64_t kMaxBlockSymbols = 32766;

}  // namespace orbasu::zlib::detail

// The own deflate decoder (RFC 1951): output growth, canonical Huffman
// tables with 10-bit (literal/length) and 8-bit (distance) root tables, the
// 64-bit bit reader, dynamic block headers, the symbol loop with word-wise
// match copies, and the block loop that decodes a range of a stream from a
// block boundary up to a stop bound.
//
// Untrusted input never drives work or memory beyond what it encodes: the
// reader stops at most kLookahead bytes past the end of the input, inside a
// block as well as between blocks, and the output grows only within the
// caller's ceiling.
#include <cstring>
#include <new>

#include "codec/detail/deflate_constants.h"
#include "codec/detail/inflate_decoder.h"

namespace orbasu::zlib::detail {

namespace {

constexpr uint64_t kCeilingSlack = 0x1000000;  // growth allowed past Out::limit
constexpr uint64_t kMinGrowth = 65536;

uint32_t reverse_bits(uint32_t code, uint32_t len) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Counts per length and the over-subscription check shared by every code.
// Returns false when the lengths over-subscribe the code.
bool count_lengths(const uint8_t* lengths, uint32_t n, uint32_t count[16]) {
    for (int i = 0; i < 16; ++i) count[i] = 0;
    for (uint32_t s = 0; s < n; ++s) ++count[lengths[s] & 15];
    int64_t left = 1;
    for (int len = 1; len < 16; ++len) {
        left = 2 * left - count[len];
        if (left < 0) return false;
    }
    return true;
}

// First canonical code of each length (count[0] unused).
void first_codes(const uint32_t count[16], uint32_t next[16]) {
    next[0] = 0;
    next[1] = 0;
    for (int len = 2; len < 16; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
}

uint32_t leaf(uint32_t sym, bool distance) {
    if (distance) {
        if (sym < 30)
            return uint32_t{kDistBase[sym]} << 16 | uint32_t{kDistExtra[sym]} << 8 | kEntryBase << 4;
        return kEntryInvalid << 4;
    }
    if (sym < 256) return sym << 16 | kEntryLiteral << 4;
    if (sym == 256) return kEntryEnd << 4;
    if (sym < 286) {
        uint32_t i = sym - 257;
        return uint32_t{kLenBase[i]} << 16 | uint32_t{kLenExtra[i]} << 8 | kEntryBase << 4;
    }
    return kEntryInvalid << 4;
}

}  // namespace

bool Out::room(uint64_t n) {
    if (n > UINT64_MAX - len) return false;
    uint64_t want = len + n;
    if (cap >= want) return true;
    if (!buffer) return false;
    uint64_t most = limit > UINT64_MAX - kCeilingSlack ? UINT64_MAX : limit + kCeilingSlack;
    if (want > most) return false;
    if (buffer->cap < len) buffer->reserve(len);
    buffer->len = len;
    uint64_t grown = cap > UINT64_MAX / 2 ? UINT64_MAX : 2 * cap;
    if (grown < kMinGrowth) grown = kMinGrowth;
    if (grown < want) grown = want;
    if (grown > most) grown = most;  // never allocate past what the ceiling allows
    buffer->reserve(grown);
    data = buffer->data;
    cap = buffer->cap;
    return true;
}

bool huff_table(const uint8_t* lengths, uint32_t n, uint32_t bits, bool distance,
                HuffTable& table) {
    uint32_t count[16];
    if (!count_lengths(lengths, n, count)) return false;
    uint32_t next[16];
    first_codes(count, next);

    // Reversed code of every used symbol.
    std::vector<uint32_t> rev(n, 0);
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t len = lengths[s];
        if (len) rev[s] = reverse_bits(next[len]++, len);
    }

    const uint32_t root = 1u << bits;
    std::vector<uint32_t> entries(root, kInvalidEntry);
    // Sub-table width of each root slot: the longest (len - bits) sharing it.
    std::vector<uint8_t> width(root, 0);
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t len = lengths[s];
        if (len > bits) {
            uint32_t slot = rev[s] & (root - 1);
            if (len - bits > width[slot]) width[slot] = static_cast<uint8_t>(len - bits);
        }
    }
    for (uint32_t slot = 0; slot < root; ++slot) {
        uint32_t w = width[slot];
        if (!w) continue;
        entries[slot] = static_cast<uint32_t>(entries.size()) << 16 | w << 8 | kEntryLink << 4 | bits;
        entries.resize(entries.size() + (size_t{1} << w), kInvalidEntry);
    }
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t len = lengths[s];
        if (!len) continue;
        uint32_t value = leaf(s, distance);
        if (len <= bits) {
            for (uint32_t i = rev[s]; i < root; i += 1u << len) entries[i] = value | len;
        } else {
            uint32_t slot = rev[s] & (root - 1);
            uint32_t link = entries[slot];
            uint32_t start = link >> 16, w = (link >> 8) & 0xFF;
            for (uint32_t i = rev[s] >> bits; i < (1u << w); i += 1u << (len - bits))
                entries[start + i] = value | (len - bits);
        }
    }
    table.entries = std::move(entries);
    table.bits = bits;
    return true;
}

const FixedTables& fixed_tables() {
    static const FixedTables tables = [] {
        FixedTables t;
        uint8_t lengths[288];
        for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        huff_table(lengths, 288, 10, false, t.litlen);
        uint8_t dist[30];
        std::memset(dist, 5, sizeof dist);
        huff_table(dist, 30, 8, true, t.dist);
        return t;
    }();
    return tables;
}

void Inflater::start(uint64_t b) {
    pos = b / 8;
    bitbuf = 0;
    bitcount = 0;
    overrun = false;
    refill();
    uint32_t skip = static_cast<uint32_t>(b % 8);
    bitbuf >>= skip;
    bitcount -= skip;
}

void Inflater::refill_tail() {
    while (bitcount <= 56) {
        uint64_t byte = pos < size ? data[pos] : 0;
        bitbuf |= byte << bitcount;
        ++pos;
        bitcount += 8;
    }
    // A legitimate decoder has consumed at most size * 8 bits, so after a
    // refill pos <= size + 8; anything further means bits past the end were
    // already used.
    if (pos > size + kLookahead) overrun = true;
}

bool Inflater::header(HuffTable& litlen, HuffTable& dist) {
    if (bitcount < 14) refill();
    if (overrun) return false;
    uint32_t hlit = take(5), hdist = take(5), hclen = take(4);
    if (hlit > 29 || hdist > 29) return false;  // HLIT, HDIST: at most 286 / 30 codes

    uint8_t cl[19] = {};
    for (uint32_t i = 0; i < hclen + 4; ++i) {
        if (bitcount <= 2) refill();
        cl[kClOrder[i]] = static_cast<uint8_t>(take(3));
    }
    if (overrun) return false;
    uint32_t count[16];
    if (!count_lengths(cl, 19, count)) return false;
    uint32_t next[16];
    first_codes(count, next);
    // Direct 7-bit table: symbol << 8 | length; length 0 = no code.
    uint16_t direct[128] = {};
    for (uint32_t s = 0; s < 19; ++s) {
        uint32_t len = cl[s];
        if (!len) continue;
        uint32_t r = reverse_bits(next[len]++, len);
        for (uint32_t i = r; i < 128; i += 1u << len) direct[i] = static_cast<uint16_t>(s << 8 | len);
    }

    const uint32_t total = hlit + 257 + hdist + 1;
    uint8_t lengths[286 + 30];
    uint32_t have = 0;
    while (have < total) {
        if (bitcount <= 13) {
            refill();
            if (overrun) return false;
        }
        uint32_t e = direct[bitbuf & 127];
        uint32_t len = e & 0xFF;
        if (!len) return false;  // pattern without a code
        take(len);
        uint32_t sym = e >> 8;
        if (sym < 16) {
            lengths[have++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint32_t value = 0, repeat;
        if (sym == 16) {
            if (have == 0) return false;  // nothing to repeat
            value = lengths[have - 1];
            repeat = 3 + take(2);
        } else if (sym == 17) {
            repeat = 3 + take(3);
        } else {
            repeat = 11 + take(7);
        }
        if (repeat > total - have) return false;
        std::memset(lengths + have, static_cast<int>(value), repeat);
        have += repeat;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    return huff_table(lengths, hlit + 257, 10, false, litlen) &&
           huff_table(lengths + hlit + 257, hdist + 1, 8, true, dist);
}

bool Inflater::stored() {
    // The block's bytes start at the byte boundary after the header bits;
    // whole bytes already in bitbuf belong to LEN/NLEN and the data.
    take(bitcount & 7);
    if (bitcount < 32) refill();
    if (overrun) return false;
    uint32_t len = take(16), nlen = take(16);
    if (len != (~nlen & 0xFFFF)) return false;  // NLEN
    uint64_t at = pos - bitcount / 8;
    if (at > size || len > size - at) return false;
    Out& o = *out;
    if (!o.room(len)) return false;
    if (len) std::memcpy(o.data + o.len, data + at, len);
    o.len += len;
    pos = at + len;
    bitbuf = 0;
    bitcount = 0;
    return true;
}

// The symbol loop. State kept in locals so that byte stores to the output
// cannot force reloads: bb/bc mirror bitbuf/bitcount, dst/len/cap mirror
// the Out. Every refill leaves at least 56 bits, enough for one literal or
// one length with its extra bits plus a distance with its extra bits
// (15 + 5 + 15 + 13 = 48).
bool Inflater::codes(const HuffTable& litlen, const HuffTable& dist) {
    Out& o = *out;
    const uint32_t* lt = litlen.entries.data();
    const uint32_t* dt = dist.entries.data();
    const uint64_t lmask = (uint64_t{1} << litlen.bits) - 1;
    const uint64_t dmask = (uint64_t{1} << dist.bits) - 1;
    uint64_t bb = bitbuf;
    uint32_t bc = bitcount;
    uint8_t* dst = o.data;
    uint64_t len = o.len, cap = o.cap;
    bool ok = false;

#define KOR_SAVE_BITS() (bitbuf = bb, bitcount = bc)
#define KOR_LOAD_BITS() (bb = bitbuf, bc = bitcount)
#define KOR_SAVE_OUT() (o.len = len)
#define KOR_LOAD_OUT() (dst = o.data, cap = o.cap)

    for (;;) {
        if (bc <= 47) {
            if (size >= 8 && pos <= size - 8) {
                uint64_t w;
                std::memcpy(&w, data + pos, 8);
                bb |= le64(w) << bc;
                pos += (63 - bc) >> 3;
                bc |= 56;
            } else {
                KOR_SAVE_BITS();
                refill_tail();
                KOR_LOAD_BITS();
                if (overrun) break;
            }
        }
        uint32_t e = lt[bb & lmask];
        if (((e >> 4) & 15) == kEntryLink) {
            bb >>= litlen.bits;
            bc -= litlen.bits;
            e = lt[(e >> 16) + (bb & ((uint64_t{1} << ((e >> 8) & 0xFF)) - 1))];
        }
        uint32_t used = e & 15;
        bb >>= used;
        bc -= used;
        uint32_t kind = (e >> 4) & 15;
        if (kind == kEntryLiteral) {
            if (len >= cap) {
                KOR_SAVE_OUT();
                if (!o.room(1)) break;
                KOR_LOAD_OUT();
            }
            dst[len++] = static_cast<uint8_t>(e >> 16);
            continue;
        }
        if (kind == kEntryEnd) {
            ok = true;
            break;
        }
        if (kind != kEntryBase) break;

        uint32_t extra = (e >> 8) & 0xFF;
        uint64_t length = (e >> 16) + (bb & ((uint64_t{1} << extra) - 1));
        bb >>= extra;
        bc -= extra;

        uint32_t d = dt[bb & dmask];
        if (((d >> 4) & 15) == kEntryLink) {
            bb >>= dist.bits;
            bc -= dist.bits;
            d = dt[(d >> 16) + (bb & ((uint64_t{1} << ((d >> 8) & 0xFF)) - 1))];
        }
        used = d & 15;
        bb >>= used;
        bc -= used;
        if (((d >> 4) & 15) != kEntryBase) break;
        extra = (d >> 8) & 0xFF;
        uint64_t distance = (d >> 16) + (bb & ((uint64_t{1} << extra) - 1));
        bb >>= extra;
        bc -= extra;
        if (distance > len) break;  // reaches before the first byte of the output

        bool fast = cap - len >= length + 8;
        if (!fast) {
            KOR_SAVE_OUT();
            fast = o.room(length + 8);
            if (!fast && !o.room(length)) break;
            KOR_LOAD_OUT();
        }
        uint8_t* to = dst + len;
        const uint8_t* from = to - distance;
        if (!fast) {
            for (uint64_t i = 0; i < length; ++i) to[i] = from[i];
        } else if (distance >= 8) {
            // The source runs at least 8 bytes ahead of the writes, so each
            // word reads bytes already written; up to 7 bytes of slack past
            // the end are overwritten.
            uint64_t i = 0;
            if (distance >= 16 && length > 24) {
                for (; i + 16 <= length + 7; i += 16) {
                    uint64_t a, b;
                    std::memcpy(&a, from + i, 8);
                    std::memcpy(&b, from + i + 8, 8);
                    std::memcpy(to + i, &a, 8);
                    std::memcpy(to + i + 8, &b, 8);
                }
            }
            for (; i < length; i += 8) {
                uint64_t a;
                std::memcpy(&a, from + i, 8);
                std::memcpy(to + i, &a, 8);
            }
        } else if (distance == 1) {
            std::memset(to, *from, length);
        } else {
            for (uint64_t i = 0; i < length; ++i) to[i] = from[i];
        }
        len += length;
    }
#undef KOR_SAVE_BITS
#undef KOR_LOAD_BITS
#undef KOR_SAVE_OUT
#undef KOR_LOAD_OUT
    bitbuf = bb;
    bitcount = bc;
    o.len = len;
    return ok;
}

SegmentResult own_segment(const uint8_t* data, uint64_t size, uint64_t start_bit,
                          uint64_t end_bound, Out& out) {
    SegmentResult r;
    Inflater in;
    in.data = data;
    in.size = size;
    in.out = &out;
    in.start(start_bit);
    HuffTable litlen, dist;  // reused by every dynamic block of the range
    const FixedTables* fixed = nullptr;
    for (;;) {
        if (in.bit_position() >= end_bound || out.len > out.limit) {
            r.status = 1;
            break;
        }
        if (in.bitcount < 3) in.refill();
        if (in.overrun) break;
        uint32_t final = in.take(1);
        uint32_t type = in.take(2);
        bool ok;
        if (type == 0) {
            ok = in.stored();
        } else if (type == 1) {
            if (!fixed) fixed = &fixed_tables();
            ok = in.codes(fixed->litlen, fixed->dist);
        } else if (type == 2) {
            ok = in.header(litlen, dist) && in.codes(litlen, dist);
        } else {
            ok = false;  // BTYPE 3
        }
        if (!ok || in.overrun) break;
        if (in.bit_position() > size * 8) break;  // the block needed bits past the end
        if (final) {
            r.status = 0;
            break;
        }
    }
    r.end_bit = in.bit_position();
    out.sync();
    return r;
}

}  // namespace orbasu::zlib::detail

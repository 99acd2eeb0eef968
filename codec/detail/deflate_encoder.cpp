// Own deflate encoder: hash chains over a 32 KiB window, greedy matching for
// levels 1-3 and lazy evaluation for 4-9, blocks of at most 32,766 symbols
// written as stored, fixed or dynamic Huffman, whichever costs fewest bits.
#include "codec/detail/deflate_encoder.h"

#include <algorithm>
#include <cstring>

#include "codec/detail/deflate_constants.h"

namespace orbasu::zlib::detail {
namespace {

// Turns one input chunk into deflate blocks that refer to nothing before the chunk. chunk resets
// the state and runs greedy or lazy_loop, which enter positions into hash chains with insert, ask
// longest for a match and record the outcome through literal or match. Those two fill syms and the
// frequency counts and move pos forward; when syms is full or the input ends, block builds Huffman
// codes from the counts, prices the three block forms and writes the cheapest. The chains outlive
// a block, so a match may reach into earlier blocks of its chunk. Level 0 goes straight to stored.
constexpr uint32_t kWindow = 32768;
constexpr uint32_t kWindowMask = kWindow - 1;
constexpr uint64_t kMaxMatch = 258;
constexpr uint32_t kFarThree = 4096;  // a 3-byte match farther back costs more than literals
constexpr uint16_t kNoLink = 0xFFFF;  // a chain link beyond the window

inline uint32_t hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    // The shift keeps the top 15 bits of the product, 0..32767, which is exactly the index range
    // of head.
    return (v * 0x9E3779B1u) >> 17;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    // memcpy allows a load from any address, aligned or not.
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Bytes a and b agree on, from offset `from`, at most `limit`.
inline uint64_t common(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t limit) {
    uint64_t k = from;
    while (k + 8 <= limit) {
        uint64_t x = load64(a + k) ^ load64(b + k);
        // With little-endian loads the lowest set bit lies in the first byte that differs: x =
        // 0x50000 has 16 trailing zeros, so 2 more bytes agree. The count is undefined for zero,
        // hence the test of x first.
        if (x) return k + (static_cast<uint64_t>(__builtin_ctzll(x)) >> 3);
        k += 8;
    }
    while (k < limit && a[k] == b[k]) ++k;
    return k;
}

// Huffman codes are sent from their most significant bit, while BitWriter sends the lowest bit
// first, so codes are stored mirrored: 110 with len 3 becomes 011.
uint16_t reverse_code(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return static_cast<uint16_t>(r);
}

}  // namespace

// Numbers the codes by rising length and, within a length, by rising symbol, as a decoder does
// from the lengths alone. Lengths must be 0..15. For lengths 2, 1, 3, 3 the codes are 10, 0, 110,
// 111 before mirroring.
void canonical_codes(const uint8_t* lengths, int32_t n, uint16_t* codes) {
    uint32_t count[16] = {0};
    for (int32_t i = 0; i < n; ++i) count[lengths[i]]++;
    // Unused symbols take no code space; counting them would shift the first code of every length.
    count[0] = 0;
    uint32_t next[16] = {0};
    uint32_t code = 0;
    for (int len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (int32_t i = 0; i < n; ++i) {
        int len = lengths[i];
        codes[i] = len ? reverse_code(next[len]++, len) : 0;
    }
}

const DeflateTables& deflate_tables() {
    static const DeflateTables tables = [] {
        DeflateTables t{};
        for (int code = 0; code < 29; ++code) {
            int lo = kLenBase[code];
            // Code 27 starts at 227 with 5 extra bits and would run to 258; the cap leaves 258 to
            // code 28, which needs no extra bits.
            int hi = code == 28 ? 258 : std::min<int>(257, lo + (1 << kLenExtra[code]) - 1);
            for (int len = lo; len <= hi; ++len) t.len_code[len] = static_cast<uint8_t>(code);
        }
        t.len_code[258] = 28;
        for (int code = 0; code < 30; ++code) {
            uint32_t lo = kDistBase[code];
            uint32_t hi = lo + (1u << kDistExtra[code]) - 1;
            for (uint32_t d = lo; d <= hi; ++d) {
                // Up to 256 each distance has its own entry. Above that the code ranges start and
                // end on multiples of 128, so one entry serves 128 distances: 300 gives (300 - 1)
                // >> 7 = 2, which holds code 16 (257..384).
                if (d <= 256)
                    t.dist_small[d - 1] = static_cast<uint8_t>(code);
                else
                    t.dist_large[(d - 1) >> 7] = static_cast<uint8_t>(code);
            }
        }
        // Symbols 286 and 287 are not sent but must be counted: with them there are 152 codes of 8
        // bits, and the 9-bit codes start at (48 + 152) * 2 = 400.
        for (int i = 0; i < 288; ++i) t.fixed_lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        for (int i = 0; i < 30; ++i) t.fixed_dist_len[i] = 5;
        canonical_codes(t.fixed_lit_len, 288, t.fixed_lit_code);
        canonical_codes(t.fixed_dist_len, 30, t.fixed_dist_code);
        return t;
    }();
    return tables;
}

// Gives each symbol with a nonzero count a code length of 1..limit and the others 0, except that
// at least two symbols get a length, which keeps the code complete. n may be at most 320, the size
// of the work arrays.
void huff_lengths(const uint32_t* counts, int32_t n, int32_t limit, uint8_t* lengths) {
    std::memset(lengths, 0, static_cast<size_t>(n));
    int32_t sym[320];
    int32_t u = 0;
    for (int32_t i = 0; i < n; ++i)
        if (counts[i]) sym[u++] = i;
    if (u == 0) {
        lengths[0] = lengths[1] = 1;
        return;
    }
    if (u == 1) {
        lengths[sym[0]] = 1;
        lengths[sym[0] == 0 ? 1 : 0] = 1;
        return;
    }
    // The stable sort leaves equal counts in symbol order, so the lengths do not depend on the
    // library's sorting method.
    std::stable_sort(sym, sym + u, [&](int32_t a, int32_t b) { return counts[a] < counts[b]; });
    uint32_t A[320];
    for (int32_t i = 0; i < u; ++i) A[i] = counts[sym[i]];

    // Moffat-Katajainen: (a) internal node weights with parent pointers,
    // (b) node depths, (c) leaf depths, all in place in A.
    A[0] += A[1];
    int32_t root = 0, leaf = 2;
    for (int32_t next = 1; next < u - 1; ++next) {
        uint32_t s;
        // Internal nodes arise in rising weight, so the lightest free node is either the oldest
        // unpaired one (root) or the next leaf. Once paired, A[root] no longer holds a weight but
        // the index of its parent.
        if (leaf >= u || A[root] < A[leaf]) {
            s = A[root];
            A[root++] = static_cast<uint32_t>(next);
        } else {
            s = A[leaf++];
        }
        // The second pick also needs root < next, since the first may have taken the last unpaired
        // internal node.
        if (leaf >= u || (root < next && A[root] < A[leaf])) {
            s += A[root];
            A[root++] = static_cast<uint32_t>(next);
        } else {
            s += A[leaf++];
        }
        A[next] = s;
    }
    A[u - 2] = 0;
    // A parent has a higher index than its children, so going down finds its depth already in
    // place.
    for (int32_t next = u - 3; next >= 0; --next) A[next] = A[A[next]] + 1;
    {
        int32_t avail = 1, used = 0;
        uint32_t depth = 0;
        int32_t r = u - 2, next = u - 1;
        // Of the avail nodes at this depth, used are internal and the rest become leaves, filled
        // in from the heaviest symbol down; each internal node opens two places one level deeper.
        // Counts 1, 1, 2, 4 end with depths 3, 3, 2, 1.
        while (avail > 0) {
            while (r >= 0 && A[r] == depth) {
                ++used;
                --r;
            }
            while (avail > used) {
                A[next--] = depth;
                --avail;
            }
            avail = 2 * used;
            ++depth;
            used = 0;
        }
    }

    // Codes per length, overflow folded into `limit` and rebalanced.
    uint32_t count[321] = {0};
    uint32_t longest = 0;
    for (int32_t i = 0; i < u; ++i) {
        count[A[i]]++;
        longest = std::max(longest, A[i]);
    }
    if (longest > static_cast<uint32_t>(limit)) {
        for (uint32_t len = limit + 1; len <= longest; ++len) {
            count[limit] += count[len];
            count[len] = 0;
        }
        uint64_t total = 0;
        for (int32_t len = 1; len <= limit; ++len) total += uint64_t(count[len]) << (limit - len);
        // Total measures the code space in units of one limit-bit code, and a complete code fills
        // 2^limit. Each round drops one code of limit bits and splits a shorter one into two,
        // keeping the number of codes and lowering total by 1. With limit 7, two leaves folded
        // from depth 8 raise total from 128 to 129, so one round suffices.
        while (total != (uint64_t(1) << limit)) {
            count[limit]--;
            for (int32_t i = limit - 1; i >= 1; --i) {
                if (count[i] > 0) {
                    count[i]--;
                    count[i + 1] += 2;
                    break;
                }
            }
            --total;
        }
        longest = static_cast<uint32_t>(limit);
    }
    int32_t k = 0;
    // sym runs from rare to frequent, so handing out the longest lengths first gives the rarest
    // symbols the longest codes.
    for (uint32_t len = longest; len >= 1; --len)
        for (uint32_t c = 0; c < count[len]; ++c) lengths[sym[k++]] = static_cast<uint8_t>(len);
}

Deflater::Deflater(int32_t lvl) {
    level = std::clamp(lvl, 0, 9);
    const LevelRow& r = kLevels[level];
    good = r.good;
    lazy = r.lazy;
    nice = r.nice;
    chain = r.chain;
    lazy_match = r.lazy_match;
    std::memset(lit_freq, 0, sizeof lit_freq);
    std::memset(dist_freq, 0, sizeof dist_freq);
    // Level 0 needs no match tables, because chunk passes its bytes directly to stored.
    if (level > 0) {
        head.assign(kWindow, 0);
        prev.assign(kWindow, 0);
        syms.assign(kMaxBlockSymbols + 2, 0);
    }
}

// Puts p at the front of its hash chain and returns the former front. head holds position + 1, so
// 0 can mean empty. Three bytes must be readable at p, which the callers check. If the same hash
// was last seen at 40, then p = 100 returns 41 and links back by 60.
inline uint32_t Deflater::insert(uint64_t p) {
    uint32_t h = hash3(input + p);
    uint32_t c = head[h];
    // The link is kept as the distance back to c (kNoLink: none, or beyond
    // the window, where every walk would end anyway).
    uint64_t back = p + 1 - c;
    prev[p & kWindowMask] = c != 0 && back <= kWindow ? static_cast<uint16_t>(back) : kNoLink;
    head[h] = static_cast<uint32_t>(p + 1);
    return c;
}

inline void Deflater::literal(uint64_t p) {
    uint8_t b = input[p];
    // A literal keeps its byte in the upper half and distance 0 in the lower; a match has a
    // distance of at least 1, so symbols can tell them apart.
    syms[nsyms++] = uint32_t(b) << 16;
    lit_freq[b]++;
    pos = p + 1;
}

inline void Deflater::match(uint64_t p, uint64_t length, uint64_t distance) {
    const DeflateTables& t = deflate_tables();
    syms[nsyms++] = static_cast<uint32_t>(length << 16 | distance);
    lit_freq[257 + t.len_code[length]]++;
    dist_freq[dist_code(t, static_cast<uint32_t>(distance))]++;
    // pos marks the end of the input covered by recorded symbols, from which block takes the
    // extent of a stored copy.
    pos = p + length;
}

// Walks the chain from c (position + 1) for a match longer than b and returns its length, or 0
// with distance untouched when none beats b. b must be at least 2, since the filter reads the
// bytes at best - 1 and best.
uint64_t Deflater::longest(uint64_t p, uint32_t c, uint64_t b, uint64_t& distance) const {
    uint64_t r = input_len - p;
    if (r <= 2) return 0;
    uint64_t L = std::min<uint64_t>(r, kMaxMatch);
    if (b >= L || c == 0) return 0;
    uint64_t stop = std::min<uint64_t>(L, nice);
    // With a match of good bytes already in hand, a quarter of the usual chain is searched.
    uint32_t budget = b >= good ? chain >> 2 : chain;
    uint64_t best = b, best_dist = 0;
    const uint8_t* s = input + p;
    const uint16_t head2 = load16(s);
    uint16_t end2 = load16(s + best - 1);
    uint64_t q = c - 1;
    // A missing link reads as kNoLink, which moves q out of the window (with
    // unsigned wrap-around when q is small), so the distance test ends the walk.
    while (p - q <= kWindow) {
        const uint8_t* t = input + q;
        // Only a candidate that agrees on bytes 0..best can beat best: test
        // the two bytes ending at best and the first two before measuring.
        if (load16(t + best - 1) == end2 && load16(t) == head2) {
            uint64_t len = common(s, t, 2, L);
            if (len > best) {
                best = len;
                best_dist = p - q;
                // stop is at most L, so going on means best < L, and the two-byte loads at best -
                // 1 stay inside the input.
                if (len >= stop) break;
                end2 = load16(s + best - 1);
            }
        }
        if (--budget == 0) break;
        q -= prev[q & kWindowMask];
    }
    if (best_dist == 0) return 0;
    distance = best_dist;
    return best;
}

// Takes the match found at each position at once, without looking at the next position.
void Deflater::greedy(BitWriter& w) {
    const uint64_t n = input_len;
    uint64_t p = 0;
    while (p < n) {
        uint32_t c = n - p >= 3 ? insert(p) : 0;
        uint64_t d = 0;
        uint64_t len = c ? longest(p, c, 2, d) : 0;
        if (len < 3 || (len == 3 && d > kFarThree)) {
            literal(p);
            ++p;
        } else {
            match(p, len, d);
            // Here lazy limits insertion: the inner positions of a longer match stay out of the
            // chains, which saves time but hides them from later searches.
            if (len <= lazy)
                for (uint64_t i = p + 1; i < p + len && n - i >= 3; ++i) insert(i);
            p += len;
        }
        if (nsyms >= kMaxBlockSymbols) block(w, false);
    }
}

// Holds each match back by one position and drops it for a literal if the next position offers a
// longer one.
void Deflater::lazy_loop(BitWriter& w) {
    // State: `pending` says position q - 1 waits for a decision with its
    // match pl (0 = none) at distance pd.
    const uint64_t n = input_len;
    bool pending = false;
    uint64_t pl = 0, pd = 0;
    uint64_t q = 0;
    while (q < n) {
        uint64_t cl = 0, cd = 0;
        if (n - q >= 3) {
            uint32_t c = insert(q);
            // A pending match of lazy bytes or more is accepted without a search: cl stays 0 and
            // the match is written below.
            if (c != 0 && pl < lazy) {
                // Passing pl as the floor means the result is either 0 or longer than the pending
                // match.
                cl = longest(q, c, std::max<uint64_t>(pl, 2), cd);
                if (cl == 3 && cd > kFarThree) cl = 0;
            }
        }
        if (pending && pl >= 3 && cl <= pl) {
            match(q - 1, pl, pd);
            uint64_t end = q - 1 + pl;
            // q - 1 and q are in the chains already. With q = 10 and pl = 5 the match covers
            // 9..13, so 11..13 are inserted and the loop resumes at 14.
            for (uint64_t i = q + 1; i < end && n - i >= 3; ++i) insert(i);
            q = end;
            pending = false;
            pl = 0;
        } else {
            if (pending) literal(q - 1);
            pending = true;
            pl = cl;
            pd = cd;
            ++q;
        }
        if (nsyms >= kMaxBlockSymbols) block(w, false);
    }
    // The position still waiting is the last byte, too short for a match, so it goes out as a
    // literal.
    if (pending) {
        literal(n - 1);
        if (nsyms >= kMaxBlockSymbols) block(w, false);
    }
}

void Deflater::chunk(const uint8_t* data, uint64_t n, BitWriter& w) {
    if (level == 0) {
        if (n > 0) stored(data, n, w, false);
    } else {
        // An empty head keeps matches inside this chunk. prev may keep old links, because a walk
        // starts from head and so meets positions inserted for this chunk.
        std::fill(head.begin(), head.end(), 0u);
        std::memset(lit_freq, 0, sizeof lit_freq);
        std::memset(dist_freq, 0, sizeof dist_freq);
        nsyms = 0;
        start = pos = 0;
        input = data;
        input_len = n;
        if (lazy_match)
            lazy_loop(w);
        else
            greedy(w);
        if (nsyms > 0) block(w, false);
        input = nullptr;
        input_len = 0;
    }
    // Empty stored block: the full-flush marker that ends every chunk.
    w.put(0, 3);
    // The padding puts the length fields on a byte boundary and empties the writer, so that chunk
    // outputs can be joined as whole bytes.
    w.flush();
    static const uint8_t marker[4] = {0x00, 0x00, 0xFF, 0xFF};
    w.out->append(marker, 4);
}

void Deflater::stored(const uint8_t* bytes, uint64_t n, BitWriter& w, bool last) {
    uint64_t done = 0;
    do {
        // The length field has 16 bits, so 70000 bytes go out as pieces of 65535 and 4465.
        uint64_t piece = std::min<uint64_t>(n - done, 65535);
        bool final_piece = done + piece == n;
        w.put(last && final_piece ? 1u : 0u, 1);
        w.put(0, 2);
        // Pending bits must reach the Buffer before the direct appends below, or the bytes would
        // land out of order.
        w.flush();
        // Length and its complement, low byte first: 4465 (0x1171) gives 71 11 8E EE.
        uint8_t hdr[4] = {uint8_t(piece), uint8_t(piece >> 8), uint8_t(~piece), uint8_t(~piece >> 8)};
        w.out->append(hdr, 4);
        w.out->append(bytes + done, piece);
        done += piece;
    } while (done < n);
}

void Deflater::symbols(BitWriter& w, const uint16_t* lcodes, const uint8_t* llens,
                       const uint16_t* dcodes, const uint8_t* dlens) const {
    const DeflateTables& t = deflate_tables();
    for (uint64_t i = 0; i < nsyms; ++i) {
        uint32_t s = syms[i];
        uint32_t len = s >> 16, dist = s & 0xFFFF;
        if (dist == 0) {
            w.put(lcodes[len], llens[len]);
            continue;
        }
        uint32_t lc = t.len_code[len];
        // The extra bits sit above the mirrored code and are not mirrored themselves. Length 14
        // has code 9, base 13: symbol 266 followed by one extra bit of value 1. Code and extra
        // bits together stay within the 32 bits put accepts, at most 15 + 13 for a distance.
        w.put(uint32_t(lcodes[257 + lc]) | (len - kLenBase[lc]) << llens[257 + lc],
              llens[257 + lc] + kLenExtra[lc]);
        uint32_t dc = dist_code(t, dist);
        w.put(uint32_t(dcodes[dc]) | (dist - kDistBase[dc]) << dlens[dc], dlens[dc] + kDistExtra[dc]);
    }
    w.put(lcodes[256], llens[256]);
}

void Deflater::block(BitWriter& w, bool last) {
    const DeflateTables& t = deflate_tables();
    // The end-of-block symbol is written once per block and must be counted before the lengths are
    // built, or it might get no code.
    lit_freq[256] = 1;
    uint8_t llen[286], dlen[30];
    huff_lengths(lit_freq, 286, 15, llen);
    huff_lengths(dist_freq, 30, 15, dlen);
    int32_t hlit = 286;
    while (hlit > 257 && llen[hlit - 1] == 0) --hlit;
    int32_t hdist = 30;
    while (hdist > 1 && dlen[hdist - 1] == 0) --hdist;

    // Run-length code the lengths of both trees as one sequence.
    uint8_t seq[316];
    int32_t total = hlit + hdist;
    std::memcpy(seq, llen, static_cast<size_t>(hlit));
    std::memcpy(seq + hlit, dlen, static_cast<size_t>(hdist));
    uint8_t rle_sym[316];
    uint8_t rle_extra[316];
    int32_t nrle = 0;
    uint32_t cl_freq[19] = {0};
    auto emit = [&](uint8_t s, uint8_t extra) {
        rle_sym[nrle] = s;
        rle_extra[nrle++] = extra;
        cl_freq[s]++;
    };
    for (int32_t i = 0; i < total;) {
        uint8_t v = seq[i];
        int32_t k = 1;
        while (i + k < total && seq[i + k] == v) ++k;
        i += k;
        if (v != 0) {
            emit(v, 0);
            int32_t rest = k - 1;
            // Symbol 16 repeats the previous length 3 to 6 times, so the value itself goes first.
            // Nine fives become 5, 16 (six more), 5, 5.
            while (rest > 2) {
                int32_t r = std::min(rest, 6);
                emit(16, static_cast<uint8_t>(r - 3));
                rest -= r;
            }
            while (rest-- > 0) emit(v, 0);
        } else {
            int32_t rest = k;
            // Symbol 18 covers 11 to 138 zeros and 17 covers 3 to 10: 145 zeros become 18 with
            // extra 127 and 17 with extra 4.
            while (rest > 10) {
                int32_t r = std::min(rest, 138);
                emit(18, static_cast<uint8_t>(r - 11));
                rest -= r;
            }
            if (rest >= 3)
                emit(17, static_cast<uint8_t>(rest - 3));
            else
                while (rest-- > 0) emit(0, 0);
        }
    }
    uint8_t cl_len[19];
    // These lengths are sent in 3 bits each, hence the limit of 7.
    huff_lengths(cl_freq, 19, 7, cl_len);
    int32_t ncl = 19;
    while (ncl > 4 && cl_len[kClOrder[ncl - 1]] == 0) --ncl;

    // Costs in bits of the three block types.
    uint64_t extra = 0;
    for (int k = 0; k < 29; ++k) extra += uint64_t(lit_freq[257 + k]) * kLenExtra[k];
    for (int k = 0; k < 30; ++k) extra += uint64_t(dist_freq[k]) * kDistExtra[k];
    // The 17 bits are the final flag, 2 type bits and the counts of 5, 5 and 4 bits; each
    // code-length code sent adds 3.
    uint64_t dyn = 17 + 3 * uint64_t(ncl) + extra;
    for (int32_t i = 0; i < nrle; ++i) {
        uint8_t s = rle_sym[i];
        dyn += cl_len[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
    }
    uint64_t fix = 3 + extra;
    uint64_t dsum = 0;
    for (int i = 0; i < 286; ++i) {
        dyn += uint64_t(lit_freq[i]) * llen[i];
        fix += uint64_t(lit_freq[i]) * t.fixed_lit_len[i];
    }
    for (int i = 0; i < 30; ++i) {
        dyn += uint64_t(dist_freq[i]) * dlen[i];
        dsum += dist_freq[i];
    }
    fix += 5 * dsum;
    // In lazy_loop a pending byte lies beyond pos, so m counts just the bytes of the recorded
    // symbols.
    uint64_t m = pos - start;
    uint64_t pieces = std::max<uint64_t>(1, (m + 65534) / 65535);
    // Each piece costs 3 header bits and 32 for length and complement; 7 allows for padding. For m
    // = 70000 that is 2 pieces and 560077 bits.
    uint64_t stor = 35 * pieces + 8 * m + 7;
    uint64_t best = std::min(dyn, fix);

    w.out->reserve(w.out->len + best / 8 + 64);
    if (stor < best && m > 0) {
        stored(input + start, m, w, last);
    } else if (dyn < fix) {
        uint16_t lcode[286], dcode[30], clcode[19];
        canonical_codes(llen, 286, lcode);
        canonical_codes(dlen, 30, dcode);
        canonical_codes(cl_len, 19, clcode);
        w.put(last ? 1u : 0u, 1);
        w.put(2, 2);
        w.put(static_cast<uint32_t>(hlit - 257), 5);
        w.put(static_cast<uint32_t>(hdist - 1), 5);
        w.put(static_cast<uint32_t>(ncl - 4), 4);
        for (int32_t i = 0; i < ncl; ++i) w.put(cl_len[kClOrder[i]], 3);
        for (int32_t i = 0; i < nrle; ++i) {
            uint8_t s = rle_sym[i];
            w.put(clcode[s], cl_len[s]);
            if (s == 16) w.put(rle_extra[i], 2);
            else if (s == 17) w.put(rle_extra[i], 3);
            else if (s == 18) w.put(rle_extra[i], 7);
        }
        symbols(w, lcode, llen, dcode, dlen);
    } else {
        w.put(last ? 1u : 0u, 1);
        w.put(1, 2);
        symbols(w, t.fixed_lit_code, t.fixed_lit_len, t.fixed_dist_code, t.fixed_dist_len);
    }
    nsyms = 0;
    // The next block starts where this one ended; only symbols and counts are cleared, while the
    // hash chains stay.
    start = pos;
    std::memset(lit_freq, 0, sizeof lit_freq);
    std::memset(dist_freq, 0, sizeof dist_freq);
}

}  // namespace orbasu::zlib::detail

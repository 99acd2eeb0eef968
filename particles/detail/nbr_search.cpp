// Neighbour lists on the host. The levels and boxes of bins are
// kor_neighbors' own (same rounding), and so are the rows it culls; a row is
// cut to the bins whose gap along x, squared, is within what the row leaves
// of the reach, where the shared body takes a root and bins the two ends:
// never a narrower cut (the gaps carry a margin of 1e-3 bin, far above the
// rounding of either). The gaps of a box are taken once per axis, and a box
// too wide for that is scanned whole. A bin that the shared body skips and
// this search scans holds no slot within reach (the cull drops only such
// bins), so the same slots pass; the test is its arithmetic term for term:
// d2 = (dx dx + dy dy) + dz dz against r = (reach 0.5) (hi + hj), r r, with
// products and sums that never fuse (the AVX part asks for AVX only). What
// differs is how the slots are read and the list is kept:
// - positions and sizes come from per-slot arrays in bin order
//   (RelaxHash::sx .. sh), so a row is four contiguous streams of floats;
//   the filter reads the types and labels of the nodes as they are now (a
//   move may change them), as the shared body does;
// - a passing slot becomes one 64-bit key, the bits of its distance (a
//   non-negative float, so the bits order as the values do) above its node
//   index, and the keys are sorted once at the end; (distance, index) is a
//   total order on the candidates, so the KOR_K first are those of the
//   shared body's insertion, whatever order the slots come in.
#include "particles/detail/nbr_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pool/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tn::relax_detail {

namespace {

using namespace tn::particle_host;

std::atomic<bool> g_wide_search_allowed{true};

// Candidates of one search, as (distance bits << 32 | node) keys; a full
// buffer keeps its KOR_K smallest keys, which are the only ones that can end
// in the list.
struct Candidates {
    static constexpr int kCap = 256;
    uint64_t key[kCap];
    int m = 0;

    // Adds the candidate when `keep` (the key is written either way, so the
    // filter's outcome costs no branch).
    void add(float d, int32_t j, bool keep)
    {
        if (m == kCap) {
            std::nth_element(key, key + KOR_K, key + m);
            m = KOR_K;
        }
        uint32_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        key[m] = (uint64_t)bits << 32 | (uint32_t)j;
        m += keep ? 1 : 0;
    }

    // The KOR_K first in ascending order into out; returns their count. The
    // keys are distinct (one slot per node), so each key's rank is the count
    // of keys below it: a sort without a branch on the data.
    int take(int32_t* out)
    {
        if (m > KOR_K) {
            std::nth_element(key, key + KOR_K, key + m);
            m = KOR_K;
        }
        for (int a = 0; a < m; ++a) {
            const uint64_t k = key[a];
            int rank = 0;
            for (int b = 0; b < m; ++b) rank += key[b] < k ? 1 : 0;
            out[rank] = (int32_t)(uint32_t)k;
        }
        return m;
    }
};

// One node's query: its place, size and filter.
struct Query {
    float px, py, pz, hi;
    float half_reach;        // (t + skin) 0.5, the first factor of a bar's reach
    int32_t i;               // the node itself, never listed
    bool interior;           // node i is interior: interior nodes of other labels are skipped
    uint16_t label;          // node i's label
    const uint16_t* lab;     // #n labels now
    const uint8_t* typ;      // #n node types now
};

// A slot that passed the distance test: the filter, then the list.
inline void offer(const Query& q, const RelaxHash& h, int32_t s, float d2, Candidates& c)
{
    const int32_t j = h.sorted[s];
    const bool other_interior = q.interior & ((int)q.typ[j] == KOR_INTERIOR) & (q.lab[j] != q.label);
    c.add(kor_sqrtf(d2), j, (j != q.i) & !other_interior);
}

// Slots that passed the distance test and their squared distances, gathered
// block by block without a branch on the test and offered together (a block
// of eight is added while m is at most kCap - 8, and may write four entries
// past its last hit).
struct Hits {
    static constexpr int kCap = 128;
    int32_t slot[kCap];
    float d2[kCap];
    int m = 0;

    bool nearly_full() const { return m > kCap - 8; }
    void offer_all(const Query& q, const RelaxHash& h, Candidates& c)
    {
        for (int k = 0; k < m; ++k) offer(q, h, slot[k], d2[k], c);
        m = 0;
    }
};

// Ranges of slots to test, gathered row by row and tested together (a test
// call per row cost as much as the row's slots).
struct SlotRanges {
    static constexpr int kCap = 64;
    int32_t first[kCap], end[kCap];
    int n = 0;

    bool full() const { return n == kCap; }
    void add(int32_t s0, int32_t s1)
    {
        if (s0 == s1) return;
        if (n > 0 && end[n - 1] == s0) {
            end[n - 1] = s1;
            return;
        }
        first[n] = s0;
        end[n++] = s1;
    }
};

void scan_one(const Query& q, const RelaxHash& h, const SlotRanges& rs, Candidates& c)
{
    for (int k = 0; k < rs.n; ++k)
        for (int32_t s = rs.first[k]; s < rs.end[k]; ++s) {
            const float dx = h.sx[s] - q.px, dy = h.sy[s] - q.py, dz = h.sz[s] - q.pz;
            const float d2 = dx * dx + dy * dy + dz * dz;
            const float r = q.half_reach * (q.hi + h.sh[s]);
            if (d2 < r * r) offer(q, h, s, d2, c);
        }
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx")

// For each mask of four lanes: the lanes set, in order, then zeros (the
// control of a permutation that packs them to the front), and their count.
struct PackTable {
    alignas(16) int32_t lane[16][4];
    int count[16];
};

constexpr PackTable make_pack_table()
{
    PackTable t{};
    for (int mask = 0; mask < 16; ++mask) {
        int k = 0;
        for (int b = 0; b < 4; ++b)
            if (mask >> b & 1) t.lane[mask][k++] = b;
        t.count[mask] = k;
    }
    return t;
}

constexpr PackTable kPack = make_pack_table();

// Appends the lanes of d2 set in `mask` (slots sb + lane) to the hits: the
// values only move, packed to the front by a permutation, and all four
// lanes are stored, past the count too (the hits keep room for them).
inline void pack_hits(__m128 d2, unsigned mask, int32_t sb, Hits& hits)
{
    const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.lane[mask]));
    _mm_storeu_ps(hits.d2 + hits.m, _mm_permutevar_ps(d2, lanes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hits.slot + hits.m), _mm_add_epi32(_mm_set1_epi32(sb), lanes));
    hits.m += kPack.count[mask];
}

// The slots of each range eight at a time; a block's lanes past the range's
// end read the next slots or the padding and are masked off. Each lane is
// written to the hits and counted only when it passed, so no branch depends
// on the test.
void scan_eight(const Query& q, const RelaxHash& h, const SlotRanges& rs, Candidates& c)
{
    const __m256 px = _mm256_set1_ps(q.px), py = _mm256_set1_ps(q.py), pz = _mm256_set1_ps(q.pz);
    const __m256 hi = _mm256_set1_ps(q.hi), half = _mm256_set1_ps(q.half_reach);
    const float *sx = h.sx.data(), *sy = h.sy.data(), *sz = h.sz.data(), *sh = h.sh.data();
    Hits hits;
    for (int k = 0; k < rs.n; ++k) {
        const int32_t s1 = rs.end[k];
        for (int32_t sb = rs.first[k]; sb < s1; sb += 8) {
            const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(sx + sb), px);
            const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(sy + sb), py);
            const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(sz + sb), pz);
            const __m256 d2 =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
            const __m256 r = _mm256_mul_ps(half, _mm256_add_ps(hi, _mm256_loadu_ps(sh + sb)));
            unsigned hit = (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(d2, _mm256_mul_ps(r, r), _CMP_LT_OQ));
            if (s1 - sb < 8) hit &= (1u << (s1 - sb)) - 1u;
            if (hits.nearly_full()) hits.offer_all(q, h, c);
            pack_hits(_mm256_castps256_ps128(d2), hit & 15u, sb, hits);
            pack_hits(_mm256_extractf128_ps(d2, 1), hit >> 4, sb + 4, hits);
        }
    }
    hits.offer_all(q, h, c);
}

#pragma GCC pop_options
#endif

// Tests the gathered ranges and clears them.
void scan(const Query& q, const RelaxHash& h, SlotRanges& rs, SearchLanes lanes, Candidates& c)
{
#if defined(__x86_64__)
    if (lanes == SearchLanes::kEight) scan_eight(q, h, rs, c);
    else
#endif
        scan_one(q, h, rs, c);
    (void)lanes;
    rs.n = 0;
}

}  // namespace

SearchLanes search_lanes()
{
    return g_wide_search_allowed.load(std::memory_order_relaxed) && cpu_has_avx() ? SearchLanes::kEight : SearchLanes::kOne;
}

void set_wide_search(bool allowed) { g_wide_search_allowed.store(allowed, std::memory_order_relaxed); }

// Boxes up to this many bins along x and y (those of the levels below the
// top span at most five) have their rows culled and cut; a wider one is
// scanned whole.
constexpr int kCutSpan = 16;

namespace {

// g2[c - c0] = the squared kor_bin_gap of bin c of level L along axis ax,
// for c = c0 .. c1: its operations, with the bin side, the slack and the
// last bin taken once.
void squared_gaps(const KorHash& H, int L, float x, float o, int ax, int c0, int c1, float* g2)
{
    const float b = kor_bin_side(H, L), slack = 1e-3f * b;
    const int last = H.dim[L][ax] - 1;
    for (int c = c0; c <= c1; ++c) {
        const float lo = o + (float)c * b, hi = lo + b;
        float g = 0.0f;
        if (c > 0 && x < lo) g = lo - x;
        if (c < last && x > hi) g = x - hi;
        g = g > slack ? g - slack : 0.0f;
        g2[c - c0] = g * g;
    }
}

}  // namespace

void node_list(const SearchInput& in, int32_t i, SearchLanes lanes, RelaxHash& hash)
{
    if (lanes == SearchLanes::kEight && !cpu_has_avx()) lanes = SearchLanes::kOne;
    const KorHash& H = hash.H;
    const int32_t* cstart = hash.cstart.data();
    const float reach = in.t + in.skin;
    Query q;
    q.px = in.P[3 * i];
    q.py = in.P[3 * i + 1];
    q.pz = in.P[3 * i + 2];
    q.hi = in.hn[i];
    q.half_reach = reach * 0.5f;
    q.i = i;
    q.interior = (int)in.typ[i] == KOR_INTERIOR;
    q.label = in.lab[i];
    q.lab = in.lab;
    q.typ = in.typ;
    const float Ri = reach * q.hi;
    const int Li = kor_level_of(H, Ri);
    Candidates c;
    SlotRanges ranges;
    // Levels, rows and each row's bins as kor_neighbors takes them.
    for (int L = Li - 1; L <= Li + 1; ++L) {
        if (L < 0 || L >= H.nlev) continue;
        const int kfirst = H.off[L], kend = kfirst + H.dim[L][0] * H.dim[L][1] * H.dim[L][2];
        if (cstart[kfirst] == cstart[kend]) continue;
        const float r = 0.5f * (Ri + kor_bin_side(H, L));
        const int x0 = kor_bin_coord(H, L, q.px - r, H.ox, 0), x1 = kor_bin_coord(H, L, q.px + r, H.ox, 0);
        const int y0 = kor_bin_coord(H, L, q.py - r, H.oy, 1), y1 = kor_bin_coord(H, L, q.py + r, H.oy, 1);
        const int z0 = kor_bin_coord(H, L, q.pz - r, H.oz, 2), z1 = kor_bin_coord(H, L, q.pz + r, H.oz, 2);
        const bool cull = L < H.nlev - 1 || H.nlev < KOR_MAXLEV;
        const bool cut = cull && x1 - x0 < kCutSpan && y1 - y0 < kCutSpan;
        const float rc = 1.001f * r;
        const int xq = kor_bin_coord(H, L, q.px, H.ox, 0);  // between x0 and x1
        float gx2[kCutSpan], gy2[kCutSpan];
        if (cut) {
            squared_gaps(H, L, q.px, H.ox, 0, x0, x1, gx2);
            squared_gaps(H, L, q.py, H.oy, 1, y0, y1, gy2);
        }
        for (int cz = z0; cz <= z1; ++cz) {
            // (rc rc - gz gz) - gy gy is below zero for every row of a
            // layer where its first difference is: such a layer is skipped
            const float gz = cut ? kor_bin_gap(H, L, q.pz, H.oz, 2, cz) : 0.0f;
            const float layer = rc * rc - gz * gz;
            if (cut && layer < 0.0f) continue;
            for (int cy = y0; cy <= y1; ++cy) {
                int xa = x0, xb = x1;
                if (cut) {
                    const float rest = layer - gy2[cy - y0];
                    if (rest < 0.0f) continue;
                    // the gaps grow away from the query's own bin xq (gap 0):
                    // the bins past `rest` on either side of it are cut,
                    // counted without a branch
                    int before = 0, after = 0;
                    for (int c = 0; c <= x1 - x0; ++c) {
                        const int over = gx2[c] > rest ? 1 : 0;
                        before += c < xq - x0 ? over : 0;
                        after += c > xq - x0 ? over : 0;
                    }
                    xa = x0 + before;
                    xb = x1 - after;
                }
                const int row = H.off[L] + H.dim[L][0] * (cy + H.dim[L][1] * cz);
                ranges.add(cstart[row + xa], cstart[row + xb + 1]);
                if (ranges.full()) scan(q, hash, ranges, lanes, c);
            }
        }
    }
    scan(q, hash, ranges, lanes, c);
    hash.nnb[i] = c.take(hash.nbr.data() + (size_t)i * KOR_K);
}

}  // namespace tn::relax_detail

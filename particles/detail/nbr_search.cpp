// Neighbour lists on the host. The rows of bins and each row's range of
// slots are kor_neighbors' own (same levels, same cull, same rounding), so
// the same slots are tested; the test is its arithmetic term for term:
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

std::atomic<bool> g_wide_allowed{true};

// Candidates of one search, as (distance bits << 32 | node) keys; a full
// buffer keeps its KOR_K smallest keys, which are the only ones that can end
// in the list.
struct Candidates {
    static constexpr int kCap = 256;
    uint64_t key[kCap];
    int m = 0;

    void add(float d, int32_t j)
    {
        if (m == kCap) {
            std::nth_element(key, key + KOR_K, key + m);
            m = KOR_K;
        }
        uint32_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        key[m++] = (uint64_t)bits << 32 | (uint32_t)j;
    }

    // The KOR_K first in ascending order into out; returns their count.
    int take(int32_t* out)
    {
        if (m > KOR_K) {
            std::nth_element(key, key + KOR_K, key + m);
            m = KOR_K;
        }
        for (int a = 1; a < m; ++a) {
            const uint64_t k = key[a];
            int b = a;
            for (; b > 0 && key[b - 1] > k; --b) key[b] = key[b - 1];
            key[b] = k;
        }
        for (int a = 0; a < m; ++a) out[a] = (int32_t)(uint32_t)key[a];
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
    if (j == q.i) return;
    if (q.interior && (int)q.typ[j] == KOR_INTERIOR && q.lab[j] != q.label) return;
    c.add(kor_sqrtf(d2), j);
}

void scan_one(const Query& q, const RelaxHash& h, int32_t s0, int32_t s1, Candidates& c)
{
    for (int32_t s = s0; s < s1; ++s) {
        const float dx = h.sx[s] - q.px, dy = h.sy[s] - q.py, dz = h.sz[s] - q.pz;
        const float d2 = dx * dx + dy * dy + dz * dz;
        const float r = q.half_reach * (q.hi + h.sh[s]);
        if (d2 < r * r) offer(q, h, s, d2, c);
    }
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx")

// Slots s0..s1-1 eight at a time; a block's lanes past s1 read the padding
// and are masked off.
void scan_eight(const Query& q, const RelaxHash& h, int32_t s0, int32_t s1, Candidates& c)
{
    const __m256 px = _mm256_set1_ps(q.px), py = _mm256_set1_ps(q.py), pz = _mm256_set1_ps(q.pz);
    const __m256 hi = _mm256_set1_ps(q.hi), half = _mm256_set1_ps(q.half_reach);
    const float *sx = h.sx.data(), *sy = h.sy.data(), *sz = h.sz.data(), *sh = h.sh.data();
    for (int32_t sb = s0; sb < s1; sb += 8) {
        const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(sx + sb), px);
        const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(sy + sb), py);
        const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(sz + sb), pz);
        const __m256 d2 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
        const __m256 r = _mm256_mul_ps(half, _mm256_add_ps(hi, _mm256_loadu_ps(sh + sb)));
        unsigned hit = (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(d2, _mm256_mul_ps(r, r), _CMP_LT_OQ));
        if (s1 - sb < 8) hit &= (1u << (s1 - sb)) - 1u;
        if (hit == 0) continue;
        alignas(32) float d2s[8];
        _mm256_store_ps(d2s, d2);
        do {
            const int b = __builtin_ctz(hit);
            offer(q, h, sb + b, d2s[b], c);
            hit &= hit - 1u;
        } while (hit != 0);
    }
}

#pragma GCC pop_options
#endif

void scan(const Query& q, const RelaxHash& h, int32_t s0, int32_t s1, SearchLanes lanes, Candidates& c)
{
#if defined(__x86_64__)
    if (lanes == SearchLanes::kEight) return scan_eight(q, h, s0, s1, c);
#endif
    (void)lanes;
    scan_one(q, h, s0, s1, c);
}

}  // namespace

SearchLanes search_lanes()
{
    return g_wide_allowed.load(std::memory_order_relaxed) && cpu_has_avx() ? SearchLanes::kEight : SearchLanes::kOne;
}

void set_wide_search(bool allowed) { g_wide_allowed.store(allowed, std::memory_order_relaxed); }

namespace {

// The box of bins that kor_neighbors visits on level L for a node at
// (px, py, pz) of reach Ri, and whether its rows are cut to the sphere.
struct LevelBox {
    bool on = false;         // the level exists and holds nodes
    bool cull = false;
    int L = 0;
    int x0 = 0, x1 = -1, y0 = 0, y1 = -1, z0 = 0, z1 = -1;
    float rc = 0.0f;         // the cull's radius
};

LevelBox level_box(const KorHash& H, const int32_t* cstart, float px, float py, float pz, float Ri, int L)
{
    LevelBox b;
    b.L = L;
    if (L < 0 || L >= H.nlev) return b;
    const int kfirst = H.off[L], kend = kfirst + H.dim[L][0] * H.dim[L][1] * H.dim[L][2];
    if (cstart[kfirst] == cstart[kend]) return b;
    b.on = true;
    const float r = 0.5f * (Ri + kor_bin_side(H, L));
    b.x0 = kor_bin_coord(H, L, px - r, H.ox, 0);
    b.x1 = kor_bin_coord(H, L, px + r, H.ox, 0);
    b.y0 = kor_bin_coord(H, L, py - r, H.oy, 1);
    b.y1 = kor_bin_coord(H, L, py + r, H.oy, 1);
    b.z0 = kor_bin_coord(H, L, pz - r, H.oz, 2);
    b.z1 = kor_bin_coord(H, L, pz + r, H.oz, 2);
    b.cull = L < H.nlev - 1 || H.nlev < KOR_MAXLEV;
    b.rc = 1.001f * r;
    return b;
}

// The bins xa..xb of row (cy, cz) of box b that kor_neighbors visits; false
// when it skips the row.
inline bool row_span(const KorHash& H, const LevelBox& b, float px, float py, float pz, int cy, int cz, int& xa,
                     int& xb)
{
    xa = b.x0;
    xb = b.x1;
    if (!b.cull) return true;
    const int L = b.L;
    const float gz = kor_bin_gap(H, L, pz, H.oz, 2, cz), gy = kor_bin_gap(H, L, py, H.oy, 1, cy);
    const float rest = b.rc * b.rc - gz * gz - gy * gy;
    if (rest < 0.0f) return false;
    const float rx = kor_sqrtf(rest);
    const int xl = kor_bin_coord(H, L, px - rx, H.ox, 0), xh = kor_bin_coord(H, L, px + rx, H.ox, 0);
    xa = xl > b.x0 ? xl : b.x0;
    xb = xh < b.x1 ? xh : b.x1;
    return true;
}

Query query_of(const SearchInput& in, int32_t i)
{
    Query q;
    q.px = in.P[3 * i];
    q.py = in.P[3 * i + 1];
    q.pz = in.P[3 * i + 2];
    q.hi = in.hn[i];
    q.half_reach = (in.t + in.skin) * 0.5f;
    q.i = i;
    q.interior = (int)in.typ[i] == KOR_INTERIOR;
    q.label = in.lab[i];
    q.lab = in.lab;
    q.typ = in.typ;
    return q;
}

}  // namespace

void node_list(const SearchInput& in, int32_t i, SearchLanes lanes, RelaxHash& hash)
{
    if (lanes == SearchLanes::kEight && !cpu_has_avx()) lanes = SearchLanes::kOne;
    const KorHash& H = hash.H;
    const int32_t* cstart = hash.cstart.data();
    const Query q = query_of(in, i);
    const float Ri = (in.t + in.skin) * q.hi;
    const int Li = kor_level_of(H, Ri);
    Candidates c;
    // Levels, rows and each row's bins as kor_neighbors takes them.
    for (int L = Li - 1; L <= Li + 1; ++L) {
        const LevelBox b = level_box(H, cstart, q.px, q.py, q.pz, Ri, L);
        if (!b.on) continue;
        for (int cz = b.z0; cz <= b.z1; ++cz)
            for (int cy = b.y0; cy <= b.y1; ++cy) {
                int xa, xb;
                if (!row_span(H, b, q.px, q.py, q.pz, cy, cz, xa, xb)) continue;
                const int row = H.off[L] + H.dim[L][0] * (cy + H.dim[L][1] * cz);
                scan(q, hash, cstart[row + xa], cstart[row + xb + 1], lanes, c);
            }
    }
    hash.nnb[i] = c.take(hash.nbr.data() + (size_t)i * KOR_K);
}

BinCoord bin_coord_of(const KorHash& H, int L, float px, float py, float pz)
{
    BinCoord c;
    c.x = kor_bin_coord(H, L, px, H.ox, 0);
    c.y = kor_bin_coord(H, L, py, H.oy, 1);
    c.z = kor_bin_coord(H, L, pz, H.oz, 2);
    c.L = L;
    return c;
}

void node_list_from(const SearchInput& in, int32_t i, const int32_t* cand, int32_t ncand, const uint8_t* passed_over,
                    const int32_t* extra, int32_t nextra, RelaxHash& hash)
{
    const KorHash& H = hash.H;
    const Query q = query_of(in, i);
    const float Ri = (in.t + in.skin) * q.hi;
    const int Li = kor_level_of(H, Ri);
    LevelBox box[3];
    for (int k = 0; k < 3; ++k) box[k] = level_box(H, hash.cstart.data(), q.px, q.py, q.pz, Ri, Li - 1 + k);
    // the last row asked about, kept: a node's candidates come in runs of one row
    int memo_L = -1, memo_y = 0, memo_z = 0, memo_xa = 0, memo_xb = -1;
    const BinCoord* bin = hash.bin.data();
    Candidates c;
    const auto consider = [&](int32_t j) {
        const float dx = in.P[3 * j] - q.px, dy = in.P[3 * j + 1] - q.py, dz = in.P[3 * j + 2] - q.pz;
        const float d2 = dx * dx + dy * dy + dz * dz;
        const float r = q.half_reach * (q.hi + in.hn[j]);
        if (!(d2 < r * r)) return;
        if (q.interior && (int)q.typ[j] == KOR_INTERIOR && q.lab[j] != q.label) return;
        // j's slot must lie in a bin the scan visits
        const BinCoord bc = bin[j];
        const int k = bc.L - (Li - 1);
        if (k < 0 || k > 2 || !box[k].on) return;
        const LevelBox& b = box[k];
        if (bc.z < b.z0 || bc.z > b.z1 || bc.y < b.y0 || bc.y > b.y1) return;
        if (bc.L != memo_L || bc.y != memo_y || bc.z != memo_z) {
            memo_L = bc.L;
            memo_y = bc.y;
            memo_z = bc.z;
            if (!row_span(H, b, q.px, q.py, q.pz, bc.y, bc.z, memo_xa, memo_xb)) {
                memo_xa = 0;
                memo_xb = -1;
            }
        }
        if (bc.x < memo_xa || bc.x > memo_xb) return;
        c.add(kor_sqrtf(d2), j);
    };
    for (int32_t a = 0; a < ncand; ++a) {
        const int32_t j = cand[a];
        if (passed_over == nullptr || passed_over[j] == 0) consider(j);
    }
    for (int32_t a = 0; a < nextra; ++a) consider(extra[a]);
    hash.nnb[i] = c.take(hash.nbr.data() + (size_t)i * KOR_K);
}

namespace {

// Calls visit(s) for every slot of the levels' rows that hold a point within
// R[L] of (px, py, pz) (R[L] < 0: level L skipped), and perhaps for others.
// The gaps to a row are those of kor_bin_gap, which already subtract a
// rounding margin of a thousandth of a bin; the caller's R carries its own
// relative and absolute margins, so the sqrt and bin rounding here can only
// widen the rows.
template <class Visit>
void sphere_slots(const RelaxHash& hash, float px, float py, float pz, const float* R, float pad, Visit&& visit)
{
    const KorHash& H = hash.H;
    const int32_t* cstart = hash.cstart.data();
    for (int L = 0; L < H.nlev; ++L) {
        const float r = R[L];
        if (!(r >= 0.0f)) continue;
        const int x0 = kor_bin_coord(H, L, px - r, H.ox, 0), x1 = kor_bin_coord(H, L, px + r, H.ox, 0);
        const int y0 = kor_bin_coord(H, L, py - r, H.oy, 1), y1 = kor_bin_coord(H, L, py + r, H.oy, 1);
        const int z0 = kor_bin_coord(H, L, pz - r, H.oz, 2), z1 = kor_bin_coord(H, L, pz + r, H.oz, 2);
        const float slack = 1e-3f * kor_bin_side(H, L) + pad;
        for (int cz = z0; cz <= z1; ++cz) {
            float gz = kor_bin_gap(H, L, pz, H.oz, 2, cz) - slack;
            gz = gz > 0.0f ? gz : 0.0f;
            for (int cy = y0; cy <= y1; ++cy) {
                float gy = kor_bin_gap(H, L, py, H.oy, 1, cy) - slack;
                gy = gy > 0.0f ? gy : 0.0f;
                const float rest = r * r - gz * gz - gy * gy;
                if (rest < 0.0f) continue;
                const float rx = kor_sqrtf(rest) * 1.001f + pad;
                int xa = kor_bin_coord(H, L, px - rx, H.ox, 0), xb = kor_bin_coord(H, L, px + rx, H.ox, 0);
                xa = xa > x0 ? xa : x0;
                xb = xb < x1 ? xb : x1;
                const int row = H.off[L] + H.dim[L][0] * (cy + H.dim[L][1] * cz);
                for (int32_t s = cstart[row + xa], s1 = cstart[row + xb + 1]; s < s1; ++s) visit(s);
            }
        }
    }
}

}  // namespace

void wide_candidates(const SearchInput& in, int32_t i, float wide_half_reach, const float* hmax_level, float pad,
                     const RelaxHash& hash, std::vector<int32_t>& out)
{
    const KorHash& H = hash.H;
    const float px = in.P[3 * i], py = in.P[3 * i + 1], pz = in.P[3 * i + 2], hi = in.hn[i];
    float R[KOR_MAXLEV];
    for (int L = 0; L < H.nlev; ++L)
        R[L] = hmax_level[L] >= 0.0f ? wide_half_reach * (hi + hmax_level[L]) * 1.001f + pad : -1.0f;
    sphere_slots(hash, px, py, pz, R, pad, [&](int32_t s) {
        const int32_t j = hash.sorted[s];
        if (j == i) return;
        const float dx = hash.sx[s] - px, dy = hash.sy[s] - py, dz = hash.sz[s] - pz;
        const float d2 = dx * dx + dy * dy + dz * dz;
        const float r = wide_half_reach * (hi + hash.sh[s]);
        if (d2 < r * r) out.push_back(j);
    });
}

void reach_of(const SearchInput& in, int32_t j, const float* hmax_level, float pad, const uint8_t* skip,
              const RelaxHash& hash, std::vector<std::pair<int32_t, int32_t>>& out)
{
    const KorHash& H = hash.H;
    const float half_reach = (in.t + in.skin) * 0.5f;
    const float px = in.P[3 * j], py = in.P[3 * j + 1], pz = in.P[3 * j + 2], hj = in.hn[j];
    float R[KOR_MAXLEV];
    for (int L = 0; L < H.nlev; ++L)
        R[L] = hmax_level[L] >= 0.0f ? half_reach * (hj + hmax_level[L]) * 1.001f + pad : -1.0f;
    sphere_slots(hash, px, py, pz, R, pad, [&](int32_t s) {
        const int32_t i = hash.sorted[s];
        if (i == j || skip[i] != 0) return;
        // node i's own test of slot j, term for term
        const float dx = px - hash.sx[s], dy = py - hash.sy[s], dz = pz - hash.sz[s];
        const float d2 = dx * dx + dy * dy + dz * dz;
        const float r = half_reach * (hash.sh[s] + hj);
        if (d2 < r * r) out.emplace_back(i, j);
    });
}

}  // namespace tn::relax_detail

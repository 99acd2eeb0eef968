// Truss forces several nodes at a time. Lane j of a group holds node
// begin + j and adds that node's k-th bar at step k, so each lane's sums
// take kor_force's terms in kor_force's order, through the same operations:
// (ex ex + ey ey) + ez ez, a correctly rounded root, (s 0.5) (hi + hj),
// (l0 - l) / l, and products and sums without fused steps (the file asks for
// AVX only, never FMA). A bar that kor_force skips adds +0.0, which changes
// no sum: a sum that starts at +0.0 is never -0.0. A lane past the end of its
// list reads its own node, a bar of length 0 (or NaN), which is skipped.
#include "particles/detail/force_lanes.h"

#include <atomic>

#include "particles/detail/relax_host.h"
#include "pool/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tn::relax_detail {

namespace {

std::atomic<bool> g_wide_forces_allowed{true};

void forces_one(const ForceInput& in, int32_t begin, int32_t end, float* F)
{
    for (int32_t i = begin; i < end; ++i)
        particle_host::kor_force(in.hn, in.P, in.typ, in.nbr, in.nnb, in.fscale, in.fsurf, i, F);
}

#if defined(__x86_64__)
// Everything down to the matching pop is built for AVX (and only AVX: no
// FMA, so no product and sum can fuse); it runs only where cpu_has_avx().
#pragma GCC push_options
#pragma GCC target("avx")

// x, y, z of node v in the first three floats (the fourth is not read past
// the end of P: the last node's position is loaded under a mask).
inline __m128 load_xyz(const float* P, int32_t v, int32_t last)
{
    if (v != last) return _mm_loadu_ps(P + 3 * (int64_t)v);
    return _mm_maskload_ps(P + 3 * (int64_t)v, _mm_setr_epi32(-1, -1, -1, 0));
}

inline __m128 vsqrt(__m128 a) { return _mm_sqrt_ps(a); }
inline __m256 vsqrt(__m256 a) { return _mm256_sqrt_ps(a); }
inline __m128 vand(__m128 a, __m128 b) { return _mm_and_ps(a, b); }
inline __m256 vand(__m256 a, __m256 b) { return _mm256_and_ps(a, b); }
inline __m128 vlt(__m128 a, __m128 b) { return _mm_cmp_ps(a, b, _CMP_LT_OQ); }
inline __m256 vlt(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }

template <int W>
struct Lanes;

template <>
struct Lanes<4> {
    using V = __m128;
    static V splat(float a) { return _mm_set1_ps(a); }
    static V of(const float* a) { return _mm_setr_ps(a[0], a[1], a[2], a[3]); }
    static void store(float* a, V v) { _mm_storeu_ps(a, v); }
    // x, y and z of the nodes v[0..3], one node per lane
    static void gather_xyz(const float* P, const int32_t* v, int32_t last, V& x, V& y, V& z)
    {
        __m128 r0 = load_xyz(P, v[0], last), r1 = load_xyz(P, v[1], last);
        __m128 r2 = load_xyz(P, v[2], last), r3 = load_xyz(P, v[3], last);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        x = r0, y = r1, z = r2;
    }
};

template <>
struct Lanes<8> {
    using V = __m256;
    static V splat(float a) { return _mm256_set1_ps(a); }
    static V of(const float* a)
    {
        return _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    static void store(float* a, V v) { _mm256_storeu_ps(a, v); }
    // x, y and z of the nodes v[0..7]: rows j and j + 4 share a register,
    // then the 4 x 4 transpose runs in both halves at once
    static void gather_xyz(const float* P, const int32_t* v, int32_t last, V& x, V& y, V& z)
    {
        const auto pair = [&](int j) {
            return _mm256_insertf128_ps(_mm256_castps128_ps256(load_xyz(P, v[j], last)), load_xyz(P, v[j + 4], last),
                                        1);
        };
        const __m256 a0 = pair(0), a1 = pair(1), a2 = pair(2), a3 = pair(3);
        const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);  // x0 x1 y0 y1, x2 x3 y2 y3
        const __m256 t2 = _mm256_unpackhi_ps(a0, a1), t3 = _mm256_unpackhi_ps(a2, a3);  // z0 z1 . ., z2 z3 . .
        x = _mm256_shuffle_ps(t0, t1, 0x44);
        y = _mm256_shuffle_ps(t0, t1, 0xEE);
        z = _mm256_shuffle_ps(t2, t3, 0x44);
    }
};

// x, y, z and size of the nodes v[0..3] from the packed records (one
// 16-byte row each), one node per lane.
inline void gather_xyzh(const float* Q, const int32_t* v, __m128& x, __m128& y, __m128& z, __m128& h)
{
    __m128 r0 = _mm_loadu_ps(Q + 4 * (int64_t)v[0]), r1 = _mm_loadu_ps(Q + 4 * (int64_t)v[1]);
    __m128 r2 = _mm_loadu_ps(Q + 4 * (int64_t)v[2]), r3 = _mm_loadu_ps(Q + 4 * (int64_t)v[3]);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x = r0, y = r1, z = r2, h = r3;
}

// kor_force of the four nodes first .. first + 3 into F, reading positions
// and sizes from the packed records in.Q: one row per neighbour instead of a
// position row and a size in another array. The same operations in the same
// order as forces_group below.
void forces_group_packed(const ForceInput& in, int32_t first, float* F)
{
    const float* Q = in.Q;
    const unsigned char* typ = in.typ;
    const int32_t* nbr = in.nbr;
    const __m128 fscale = _mm_set1_ps(in.fscale), fsurf = _mm_set1_ps(in.fsurf);
    int32_t own[4], cnt[4];
    int32_t most = 0;
    int surf[4];
    for (int j = 0; j < 4; ++j) {
        own[j] = first + j;
        surf[j] = (int)typ[first + j] != KOR_INTERIOR;
        cnt[j] = in.nnb[first + j];
        most = cnt[j] > most ? cnt[j] : most;
    }
    __m128 vpx, vpy, vpz, vhi;
    gather_xyzh(Q, own, vpx, vpy, vpz, vhi);
    const __m128 zero = _mm_set1_ps(0.0f), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    __m128 fx = zero, fy = zero, fz = zero, fc = zero;
    for (int32_t k = 0; k < most; ++k) {
        int32_t v[4], both[4];
        for (int j = 0; j < 4; ++j) {
            const int32_t i = first + j;
            const int32_t listed = nbr[(int64_t)i * KOR_K + k];  // k < KOR_K: inside the list's row
            v[j] = k < cnt[j] ? listed : i;
            both[j] = -(surf[j] & (int)((int)typ[v[j]] != KOR_INTERIOR));  // all ones: a bar between surfaces
        }
        __m128 qx, qy, qz, hj;
        gather_xyzh(Q, v, qx, qy, qz, hj);
        const __m128 s = _mm_blendv_ps(fscale, fsurf, _mm_castsi128_ps(_mm_setr_epi32(both[0], both[1], both[2], both[3])));
        const __m128 ex = vpx - qx, ey = vpy - qy, ez = vpz - qz;
        const __m128 l = vsqrt(ex * ex + ey * ey + ez * ez);
        const __m128 l0 = s * half * (vhi + hj);
        const __m128 bar = vand(vlt(l, l0), vlt(zero, l));
        const __m128 f = (l0 - l) / l;
        fx += vand(bar, f * ex);
        fy += vand(bar, f * ey);
        fz += vand(bar, f * ez);
        fc += vand(bar, one);
    }
    // rows of x, y, z, count per node: the transpose of the four sums
    _MM_TRANSPOSE4_PS(fx, fy, fz, fc);
    float* o = F + 4 * (int64_t)first;
    _mm_storeu_ps(o, fx), _mm_storeu_ps(o + 4, fy), _mm_storeu_ps(o + 8, fz), _mm_storeu_ps(o + 12, fc);
}

// kor_force of the W nodes first .. first + W - 1 into F.
template <int W>
void forces_group(const ForceInput& in, int32_t first, float* F)
{
    using L = Lanes<W>;
    using V = typename L::V;
    const float* P = in.P;
    const float* hn = in.hn;
    const unsigned char* typ = in.typ;
    const int32_t* nbr = in.nbr;
    const int32_t last = in.n - 1;
    const float factors[2] = {in.fscale, in.fsurf};  // picked by index: whether a bar joins two surface nodes
    float px[W], py[W], pz[W], hi[W];
    int surf[W];
    int32_t cnt[W];
    int32_t most = 0;
    for (int j = 0; j < W; ++j) {
        const int32_t i = first + j;
        px[j] = P[3 * i], py[j] = P[3 * i + 1], pz[j] = P[3 * i + 2];
        hi[j] = hn[i];
        surf[j] = (int)typ[i] != KOR_INTERIOR;
        cnt[j] = in.nnb[i];
        most = cnt[j] > most ? cnt[j] : most;
    }
    const V vpx = L::of(px), vpy = L::of(py), vpz = L::of(pz), vhi = L::of(hi);
    const V zero = L::splat(0.0f), one = L::splat(1.0f), half = L::splat(0.5f);
    V fx = zero, fy = zero, fz = zero, fc = zero;
    for (int32_t k = 0; k < most; ++k) {
        int32_t v[W];
        float hj[W], s[W];
        for (int j = 0; j < W; ++j) {
            const int32_t i = first + j;
            const int32_t listed = nbr[(int64_t)i * KOR_K + k];  // k < KOR_K: inside the list's row
            v[j] = k < cnt[j] ? listed : i;
            hj[j] = hn[v[j]];
            s[j] = factors[surf[j] & (int)((int)typ[v[j]] != KOR_INTERIOR)];
        }
        V qx, qy, qz;
        L::gather_xyz(P, v, last, qx, qy, qz);
        const V ex = vpx - qx, ey = vpy - qy, ez = vpz - qz;
        const V l = vsqrt(ex * ex + ey * ey + ez * ez);
        const V l0 = L::of(s) * half * (vhi + L::of(hj));
        const V bar = vand(vlt(l, l0), vlt(zero, l));
        const V f = (l0 - l) / l;
        fx += vand(bar, f * ex);
        fy += vand(bar, f * ey);
        fz += vand(bar, f * ez);
        fc += vand(bar, one);
    }
    float ox[W], oy[W], oz[W], oc[W];
    L::store(ox, fx), L::store(oy, fy), L::store(oz, fz), L::store(oc, fc);
    for (int j = 0; j < W; ++j) {
        float* o = F + 4 * (int64_t)(first + j);
        o[0] = ox[j], o[1] = oy[j], o[2] = oz[j], o[3] = oc[j];
    }
}

#pragma GCC pop_options
#endif

}  // namespace

bool runs_lanes(ForceLanes lanes) { return lanes == ForceLanes::kOne || cpu_has_avx(); }

ForceLanes force_lanes()
{
    return g_wide_forces_allowed.load(std::memory_order_relaxed) && cpu_has_avx() ? ForceLanes::kFour : ForceLanes::kOne;
}

void set_wide_forces(bool allowed) { g_wide_forces_allowed.store(allowed, std::memory_order_relaxed); }

void node_forces(const ForceInput& in, int32_t begin, int32_t end, float* F, ForceLanes lanes)
{
    int32_t i = begin;
#if defined(__x86_64__)
    if (runs_lanes(lanes) && lanes == ForceLanes::kEight)
        for (; i + 8 <= end; i += 8) forces_group<8>(in, i, F);
    if (runs_lanes(lanes) && lanes != ForceLanes::kOne && in.Q != nullptr)
        for (; i + 4 <= end; i += 4) forces_group_packed(in, i, F);
    if (runs_lanes(lanes) && lanes != ForceLanes::kOne)
        for (; i + 4 <= end; i += 4) forces_group<4>(in, i, F);
#endif
    forces_one(in, i, end, F);
}

}  // namespace tn::relax_detail

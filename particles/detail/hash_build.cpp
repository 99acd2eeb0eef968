// Host build of the relaxation's spatial hash: a counting sort of the nodes
// by the key of their level's bin, so each bin's nodes lie contiguous in
// `sorted` in ascending index order, with their positions and sizes gathered
// into `Ps` for the search.
#include "particles/detail/hash_build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "pool/fresh_array.h"
#include "particles/detail/nbr_search.h"

namespace tn::relax_detail {

using namespace tn::particle_host;

int32_t hash_layout(const KorDims& dims, float hmin, float hmax, float t, float skin, KorHash& H)
{
    H = KorHash{};
    const float reach = t + skin;
    const float ext[3] = {(float)dims.nx * dims.vx, (float)dims.ny * dims.vy, (float)dims.nz * dims.vz};
    const float floor_b0 = 0.25f * std::min({dims.vx, dims.vy, dims.vz});
    H.b0 = hmin * reach;
    if (!(H.b0 >= floor_b0)) H.b0 = floor_b0 > 0.0f ? floor_b0 : 1.0f;
    const float rmax = reach * hmax;
    int nlev = 1;
    while (nlev < KOR_MAXLEV && H.b0 * (float)(1 << (nlev - 1)) < rmax) ++nlev;
    H.nlev = nlev;
    H.ox = -0.5f * dims.vx;
    H.oy = -0.5f * dims.vy;
    H.oz = -0.5f * dims.vz;
    int64_t total = 0;
    for (int L = 0; L < nlev; ++L) {
        const float b = kor_bin_side(H, L);
        int64_t cells = 1;
        for (int ax = 0; ax < 3; ++ax) {
            float c = std::ceil(ext[ax] / b);
            int n = c >= 1.0f ? (int)c : 1;
            H.dim[L][ax] = n;
            cells *= n;
        }
        H.off[L] = (int32_t)total;
        total += cells;
    }
    return (int32_t)total;
}

namespace {

// Keys per work item of the passes over all keys.
constexpr int32_t kKeyBlock = 1 << 16;

// a[k] += a[k - 1] for k = 1 .. count - 1 (exact integer sums): each block
// of kKeyBlock keys sums its own range on every core, then adds the total of
// the blocks before it.
void running_sums(int32_t* a, int32_t count)
{
    const int32_t blocks = (count + kKeyBlock - 1) / kKeyBlock;
    std::vector<int32_t> before(blocks > 0 ? blocks : 0, 0);
    for_items(blocks, 1, [&](int32_t b, int32_t e) {
        for (int32_t q = b; q < e; ++q) {
            int32_t* const first = a + (size_t)q * kKeyBlock;
            const int32_t len = std::min(kKeyBlock, count - q * kKeyBlock);
            for (int32_t k = 1; k < len; ++k) first[k] += first[k - 1];
        }
    });
    for (int32_t q = 1; q < blocks; ++q) before[q] = before[q - 1] + a[(size_t)q * kKeyBlock - 1];
    for_items(blocks, 1, [&](int32_t b, int32_t e) {
        for (int32_t q = b; q < e; ++q) {
            if (before[q] == 0) continue;
            int32_t* const first = a + (size_t)q * kKeyBlock;
            const int32_t len = std::min(kKeyBlock, count - q * kKeyBlock);
            for (int32_t k = 0; k < len; ++k) first[k] += before[q];
        }
    });
}

// Atomic view of one counter of the sort.
inline std::atomic_ref<int32_t> counter(int32_t* cs, int32_t k) { return std::atomic_ref<int32_t>(cs[k]); }

}  // namespace

void bin_sort(const int32_t* key, int32_t n, int32_t W, int32_t* cs, int32_t* sorted,
              const std::function<void(int32_t, int32_t)>& slots_done)
{
    // A counting sort on every core: exact counts by atomic increments, the
    // running sums, then each node takes a place in its bin by an atomic
    // decrement of the bin's end (so cs[k] ends at the bin's start) in
    // whatever order the threads come, and each bin's few entries are put
    // back in ascending index order, as a serial sort leaves them.
    for_items(W + 1, kKeyBlock, [&](int32_t b, int32_t e) { std::fill(cs + b, cs + e, 0); });
    for_nodes(n, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) counter(cs, key[i]).fetch_add(1, std::memory_order_relaxed);
    });
    running_sums(cs, W);
    cs[W] = n;
    for_nodes(n, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) sorted[counter(cs, key[i]).fetch_sub(1, std::memory_order_relaxed) - 1] = i;
    });
    for_items(W, kKeyBlock, [&](int32_t b, int32_t e) {
        for (int32_t k = b; k < e; ++k) {
            int32_t* const first = sorted + cs[k];
            int32_t* const last = sorted + cs[k + 1];
            if (last - first < 2) continue;
            if (last - first > 16) {
                std::sort(first, last);
                continue;
            }
            for (int32_t* a = first + 1; a < last; ++a) {
                const int32_t v = *a;
                int32_t* c = a;
                for (; c > first && c[-1] > v; --c) *c = c[-1];
                *c = v;
            }
        }
        if (slots_done) slots_done(cs[b], cs[e]);
    });
}

void hash_build(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                const std::vector<float>& hn, float t, float skin, RelaxHash& hash)
{
    hash_build(P, lab, typ, hn, t, skin, hash, [](int32_t, int32_t) {});
}

void hash_build(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                const std::vector<float>& hn, float t, float skin, RelaxHash& hash,
                const std::function<void(int32_t, int32_t)>& after_lists)
{
    const int32_t n = (int32_t)lab.size();
    const KorHash& H = hash.H;
    const float reach = t + skin;
    hash.key.resize(n);
    for_nodes(n, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) {
            const int L = kor_level_of(H, reach * hn[i]);
            hash.key[i] = kor_bin_key(H, L, P[3 * i], P[3 * i + 1], P[3 * i + 2]);
        }
    });
    reserve_fresh(hash.cstart, (size_t)hash.W + 1);  // a first build's pages in parallel, huge where possible
    hash.cstart.resize((size_t)hash.W + 1);
    hash.sorted.resize(n);
    hash.Ps.resize((size_t)n * 4);
    for (std::vector<float>* a : {&hash.sx, &hash.sy, &hash.sz, &hash.sh}) {
        a->resize((size_t)n + kSlotPad);
        std::fill(a->begin() + n, a->end(), 0.0f);
    }
    // the slot copies of each block of keys, in the sort's last pass
    bin_sort(hash.key.data(), n, hash.W, hash.cstart.data(), hash.sorted.data(), [&](int32_t b, int32_t e) {
        for (int32_t s = b; s < e; ++s) {
            const int32_t j = hash.sorted[s];
            hash.Ps[4 * s] = hash.sx[s] = P[3 * j];
            hash.Ps[4 * s + 1] = hash.sy[s] = P[3 * j + 1];
            hash.Ps[4 * s + 2] = hash.sz[s] = P[3 * j + 2];
            hash.Ps[4 * s + 3] = hash.sh[s] = hn[j];
        }
    });
    reserve_fresh(hash.nbr, (size_t)n * KOR_K);
    hash.nbr.resize((size_t)n * KOR_K);
    hash.nnb.resize(n);
    for_nodes(n, [&](int32_t b, int32_t e) {
        std::fill(hash.nbr.begin() + (size_t)b * KOR_K, hash.nbr.begin() + (size_t)e * KOR_K, -1);
        for (int32_t i = b; i < e; ++i) hash_refresh(P, lab, typ, hn, t, skin, i, hash);
        after_lists(b, e);
    });
}

int rebuild_divisor()
{
    static const int rebuild_div = [] {
        const char* s = std::getenv("KOR_REBUILD_DIV");
        if (s == nullptr) return 300;
        long v = std::strtol(s, nullptr, 10);
        return v < 1 ? 1 : (v > 1000000000L ? 1000000000 : (int)v);
    }();
    return rebuild_div;
}

bool rebuild_due(int it, int iters, float bound, float dptol, int64_t n, int64_t drifting, int32_t divisor)
{
    int64_t div = divisor > 0 ? divisor : rebuild_divisor();
    if (it >= 4 * (int64_t)iters / 5 || bound < 4.0f * dptol) div = std::max<int64_t>(div, 1000);
    return n / div < drifting;
}

float p99_of_bins(const int64_t* bins, int64_t n)
{
    const double need = (double)n * 0.99;
    int64_t run = 0;
    int b = 0;
    for (; b < 31; ++b) {
        run += bins[b];
        if ((double)run >= need) break;
    }
    return std::ldexp(1.0f, b - 19);
}

void hash_refresh(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                  const std::vector<float>& hn, float t, float skin, int32_t i, RelaxHash& hash)
{
    node_list({P.data(), hn.data(), lab.data(), typ.data(), t, skin}, i, search_lanes(), hash);
}

}  // namespace tn::relax_detail

// Host build of the relaxation's spatial hash: a counting sort of the nodes
// by the key of their level's bin, so each bin's nodes lie contiguous in
// `sorted` in ascending index order, with their positions and sizes gathered
// into `Ps` for the search.
#include "particles/detail/hash_build.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>

#include "kit/fresh_array.h"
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

namespace {

// What one range of nodes adds to a build's figures (each exact, so the
// ranges join in any order).
struct KeyTally {
    float hmax[KOR_MAXLEV];  // largest size per level; -1: no node there
    float coord = 0.0f;      // largest finite |coordinate|
    int64_t moved = 0;       // nodes past their candidate set's margin
};

// The reach factor the candidate sets add to t + skin, in sizes: a node
// keeps its set while it moved less than half of it (kWideMargin / 2 its
// size at the wide build, a size increase counted at half the reach).
constexpr float kWideMargin = 0.4f;

// A build takes the candidate sets while at most one node in kMovedDiv has
// moved past its margin (those search the hash, and the lists they may
// enter are found from their side).
constexpr int64_t kMovedDiv = 50;

}  // namespace

void hash_build(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                const std::vector<float>& hn, float t, float skin, RelaxHash& hash,
                const std::function<void(int32_t, int32_t)>& after_lists)
{
    const int32_t n = (int32_t)lab.size();
    const KorHash& H = hash.H;
    const float reach = t + skin;
    const float half_reach = reach * 0.5f;
    NbrCache& cache = hash.cache;
    const bool have_sets = cache.n == n && cache.t == t && cache.skin == skin;
    hash.key.resize(n);
    hash.bin.resize(n);
    if (!have_sets) cache.moved.assign(n, 0);
    const int32_t ranges = (int32_t)((n + kNodeGrain - 1) / kNodeGrain);
    std::vector<KeyTally> tally(ranges);
    for_nodes(n, [&](int32_t b, int32_t e) {
        KeyTally& k = tally[b / kNodeGrain];
        std::fill(k.hmax, k.hmax + KOR_MAXLEV, -1.0f);
        for (int32_t i = b; i < e; ++i) {
            const int L = kor_level_of(H, reach * hn[i]);
            const BinCoord c = bin_coord_of(H, L, P[3 * i], P[3 * i + 1], P[3 * i + 2]);
            hash.bin[i] = c;
            hash.key[i] = H.off[L] + c.x + H.dim[L][0] * (c.y + H.dim[L][1] * c.z);
            k.hmax[L] = hn[i] > k.hmax[L] ? hn[i] : k.hmax[L];
            for (int a = 0; a < 3; ++a) {
                const float v = std::fabs(P[3 * i + a]);
                if (v <= FLT_MAX && v > k.coord) k.coord = v;
            }
            if (!have_sets) continue;
            // how far node i may have come towards any other node since the
            // wide build: its move plus half the reach its size gained
            const double dx = (double)P[3 * i] - cache.P[3 * i], dy = (double)P[3 * i + 1] - cache.P[3 * i + 1],
                         dz = (double)P[3 * i + 2] - cache.P[3 * i + 2];
            const double grow = (double)hn[i] - cache.h[i];
            const double come = std::sqrt(dx * dx + dy * dy + dz * dz) + (double)half_reach * (grow > 0.0 ? grow : 0.0);
            const bool moved = !(come <= 0.5 * kWideMargin * (double)cache.h[i] * (1.0 - 1e-3));
            cache.moved[i] = moved ? 1 : 0;
            k.moved += moved ? 1 : 0;
        }
    });
    float hmax[KOR_MAXLEV];
    std::fill(hmax, hmax + KOR_MAXLEV, -1.0f);
    float coord = 0.0f;
    int64_t moved = 0;
    for (const KeyTally& k : tally) {
        for (int L = 0; L < KOR_MAXLEV; ++L) hmax[L] = std::max(hmax[L], k.hmax[L]);
        coord = std::max(coord, k.coord);
        moved += k.moved;
    }
    // the coordinates' rounding, with room: a few units in the last place
    const float pad = 1e-6f * coord;
    const bool cached = have_sets && moved * kMovedDiv <= (int64_t)n;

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
    const SearchInput in{P.data(), hn.data(), lab.data(), typ.data(), t, skin};
    const SearchLanes lanes = search_lanes();

    if (cached) {
        // The nodes that moved past their margin search the hash; the lists
        // they may enter are found from their side (every node whose test
        // they pass), and added to those nodes' candidates.
        std::vector<int32_t> movers;
        movers.reserve((size_t)moved);
        for (int32_t i = 0; i < n; ++i)
            if (cache.moved[i] != 0) movers.push_back(i);
        constexpr int32_t kMoverGrain = 64;
        std::vector<std::vector<std::pair<int32_t, int32_t>>> found((movers.size() + kMoverGrain - 1) / kMoverGrain);
        for_items((int32_t)movers.size(), kMoverGrain, [&](int32_t b, int32_t e) {
            std::vector<std::pair<int32_t, int32_t>>& out = found[b / kMoverGrain];
            for (int32_t a = b; a < e; ++a) reach_of(in, movers[a], hmax, pad, cache.moved.data(), hash, out);
        });
        std::vector<std::pair<int32_t, int32_t>> extra;
        for (const auto& f : found) extra.insert(extra.end(), f.begin(), f.end());
        std::sort(extra.begin(), extra.end());
        std::vector<int32_t> extra_j(extra.size());
        for (size_t a = 0; a < extra.size(); ++a) extra_j[a] = extra[a].second;
        for_nodes(n, [&](int32_t b, int32_t e) {
            std::fill(hash.nbr.begin() + (size_t)b * KOR_K, hash.nbr.begin() + (size_t)e * KOR_K, -1);
            const std::vector<int32_t>& cand = cache.cand[b / kNodeGrain];
            auto x = std::lower_bound(extra.begin(), extra.end(), std::pair<int32_t, int32_t>(b, INT32_MIN));
            for (int32_t i = b; i < e; ++i) {
                if (cache.moved[i] != 0) {
                    node_list(in, i, lanes, hash);
                    continue;
                }
                const size_t x0 = (size_t)(x - extra.begin());
                while (x != extra.end() && x->first == i) ++x;
                const size_t x1 = (size_t)(x - extra.begin());
                node_list_from(in, i, cand.data() + cache.first[i], cache.count[i], cache.moved.data(),
                               extra_j.data() + x0, (int32_t)(x1 - x0), hash);
            }
            after_lists(b, e);
        });
        cache.cached_builds += 1;
        cache.scanned += moved;
        return;
    }

    // A wide build: each node's candidate set over every level, its list
    // chosen from it, and the positions and sizes the sets hold for.
    if (!have_sets) {
        cache.P.resize((size_t)n * 3);
        cache.h.resize(n);
        cache.first.resize(n);
        cache.count.resize(n);
        cache.cand.resize(ranges);
    }
    cache.n = -1;
    const float wide_half_reach = half_reach + 0.5f * kWideMargin;
    for_nodes(n, [&](int32_t b, int32_t e) {
        std::fill(hash.nbr.begin() + (size_t)b * KOR_K, hash.nbr.begin() + (size_t)e * KOR_K, -1);
        std::vector<int32_t>& cand = cache.cand[b / kNodeGrain];
        cand.clear();
        for (int32_t i = b; i < e; ++i) {
            cache.first[i] = (int32_t)cand.size();
            wide_candidates(in, i, wide_half_reach, hmax, pad, hash, cand);
            cache.count[i] = (int32_t)cand.size() - cache.first[i];
            cache.moved[i] = 0;
        }
        for (int32_t i = b; i < e; ++i)
            node_list_from(in, i, cand.data() + cache.first[i], cache.count[i], nullptr, nullptr, 0, hash);
        std::copy(P.begin() + 3 * (size_t)b, P.begin() + 3 * (size_t)e, cache.P.begin() + 3 * (size_t)b);
        std::copy(hn.begin() + b, hn.begin() + e, cache.h.begin() + b);
        after_lists(b, e);
    });
    cache.n = n;
    cache.t = t;
    cache.skin = skin;
    cache.wide_builds += 1;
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

bool rebuild_due(int it, int iters, float bound, float dptol, int64_t n, int64_t drifting)
{
    int64_t div = rebuild_divisor();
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

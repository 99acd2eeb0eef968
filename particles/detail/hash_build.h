// The multi-level spatial hash of the relaxation on the host: its geometry
// from the grid's size range, the full build (a counting sort of the nodes by
// bin key, the gathered slot copies) and the neighbour lists of all nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "particles/detail/relax_host.h"
#include "pool/parallel_for.h"
#include "pool/team.h"

namespace tn::relax_detail {

// Nodes per work item of the per-node passes.
inline constexpr uint64_t kNodeGrain = 256;

// The worker team of the relaxation running on this thread, if any: its
// loops (several per iteration) reuse one set of threads.
inline tn::pool::Team*& active_team()
{
    thread_local tn::pool::Team* team = nullptr;
    return team;
}

// Makes a team the active one for its lifetime (one relaxation call).
class TeamScope {
public:
    TeamScope() : prev_(active_team()) { active_team() = &team_; }
    ~TeamScope() { active_team() = prev_; }
    TeamScope(const TeamScope&) = delete;
    TeamScope& operator=(const TeamScope&) = delete;

private:
    tn::pool::Team team_;
    tn::pool::Team* prev_;
};

// Calls fn(begin, end) for the fixed ranges of `grain` items of [0, n) on
// every core (on the active team, else on a pool for the call); the first
// exception of a range reaches the caller after the join.
template <class Fn>
void for_items(int32_t n, int32_t grain, Fn&& fn)
{
    const auto range = [&](uint64_t begin, uint64_t end) { fn((int32_t)begin, (int32_t)end); };
    const uint64_t count = (uint64_t)(n > 0 ? n : 0);
    if (tn::pool::Team* team = active_team(); team != nullptr)
        team->run_ranges(count, (uint64_t)grain, range);
    else
        tn::pool::parallel_for_ranges(count, (uint64_t)grain, 0, range);
}

// for_items over nodes, kNodeGrain at a time.
template <class Fn>
void for_nodes(int32_t n, Fn&& fn)
{
    for_items(n, (int32_t)kNodeGrain, fn);
}

using particle_host::KorHash;

// Entries past the last slot in the host search's slot copies.
inline constexpr int32_t kSlotPad = 8;

// The hash of one relaxation call and its neighbour lists.
struct RelaxHash {
    KorHash H{};                 // geometry, fixed for the call
    int32_t W = 0;               // keys of all levels
    std::vector<int32_t> key;    // #N bin key of each node at the last full build
    std::vector<int32_t> cstart; // W + 1 first slot of each key; cstart[W] = N
    std::vector<int32_t> sorted; // #N node ids in bin order (ascending inside a bin)
    std::vector<float> Ps;       // #N x 4 x, y, z, h of the node in each slot
    // The same slots for the host search, one array per field, each followed
    // by kSlotPad entries that a block of the distance test may read (and
    // ignores):
    std::vector<float> sx, sy, sz, sh;  // #N + kSlotPad position and size of the node in each slot
    std::vector<int32_t> nbr;    // #N x 24 neighbours, nearest first
    std::vector<int32_t> nnb;    // #N entries used of each list
};

// Lays out the levels and bins for sizes hmin..hmax (mm), reach factor
// t + skin, over a grid of dims. Returns the key count W. A level-0 bin is
// kept at least a quarter of the smallest voxel edge, so a degenerate size
// range (hmin 0) cannot ask for an unbounded number of bins.
int32_t hash_layout(const KorDims& dims, float hmin, float hmax, float t, float skin, KorHash& H);

// Full build over n nodes: keys, counting sort, slot copies, then the list of
// every node (each node's list is its own, so the order of the nodes does
// not matter). P (3 per node), lab, typ and hn as in the
// relaxation. Changes: everything in hash but H.
void hash_build(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                const std::vector<float>& hn, float t, float skin, RelaxHash& hash);

// The same, calling after_lists(b, e) on the range's thread once the lists of
// nodes b..e-1 are built (the ranges of for_nodes): work that reads only
// those lists and the node arrays, such as the next forces, while they are
// still in cache.
void hash_build(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                const std::vector<float>& hn, float t, float skin, RelaxHash& hash,
                const std::function<void(int32_t, int32_t)>& after_lists);

// The counting sort of a full build: sorted (#n) gets the nodes 0..n-1 by
// key (each key[i] in 0..W-1), ascending inside a key, and cs (#W + 1) the
// first place of each key, cs[W] = n. The same result on any thread count.
// slots_done(first, last), when given, runs on a range's thread once the
// slots first..last-1 (those of one block of keys) are final.
void bin_sort(const int32_t* key, int32_t n, int32_t W, int32_t* cs, int32_t* sorted,
              const std::function<void(int32_t, int32_t)>& slots_done = {});

// KOR_REBUILD_DIV, read once per process (300 when unset); a value below 1
// (or not a number) takes 1, the smallest divisor the rebuild rule can use.
// The host and the device relaxation read it here, so both agree.
int rebuild_divisor();

// The rebuild rule after iteration `it` of `iters` with convergence bound
// `bound`: rebuild when more than n / div nodes drifted past half the skin,
// div being `divisor` when above 0, else rebuild_divisor(), and at least
// 1000 late in the run (the last fifth of the budget, or a bound within 4
// dptol).
bool rebuild_due(int it, int iters, float bound, float dptol, int64_t n, int64_t drifting, int32_t divisor);

// The 99th-percentile bound of n moves from their histogram (kor_move_bin):
// the upper edge 2^(b-19) of the first bin whose running count reaches 0.99 n.
float p99_of_bins(const int64_t* bins, int64_t n);

// Rebuilds node i's list against the last full build. Changes: hash.nbr, hash.nnb.
void hash_refresh(const std::vector<float>& P, const std::vector<uint16_t>& lab, const std::vector<uint8_t>& typ,
                  const std::vector<float>& hn, float t, float skin, int32_t i, RelaxHash& hash);

}  // namespace tn::relax_detail

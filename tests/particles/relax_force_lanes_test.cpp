// The truss forces taken four or eight nodes at a time equal kor_force's,
// one node at a time, bit for bit: lists of every length from empty to full,
// ragged list ends inside a group, ties, coincident nodes, bars past their
// rest length, surface and interior mixes, the last node (read under a
// mask), and ranges that start and end inside a group; the same with the
// positions and sizes read from packed rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "particles/detail/force_lanes.h"
#include "particles/detail/relax_host.h"

namespace {

using tn::relax_detail::ForceInput;
using tn::relax_detail::ForceLanes;

struct Truss {
    std::vector<float> P, hn;
    std::vector<unsigned char> typ;
    std::vector<int32_t> nbr, nnb;
    std::vector<float> Q;  // x, y, z, size of each node, filled by input(..., true)
    ForceInput input(float fscale, float fsurf, bool packed)
    {
        ForceInput in{hn.data(), P.data(), typ.data(), nbr.data(), nnb.data(), (int32_t)hn.size(), fscale, fsurf};
        if (packed) {
            Q.clear();
            for (size_t i = 0; i < hn.size(); ++i) Q.insert(Q.end(), {P[3 * i], P[3 * i + 1], P[3 * i + 2], hn[i]});
            in.Q = Q.data();
        }
        return in;
    }
};

// The ways to compute: one node at a time, four and eight lanes, and four
// lanes reading packed rows.
struct Path {
    ForceLanes lanes;
    bool packed;
    const char* name;
};
const Path kOne{ForceLanes::kOne, false, "one node"};
const Path kWide[] = {{ForceLanes::kFour, false, "four lanes"},
                      {ForceLanes::kEight, false, "eight lanes"},
                      {ForceLanes::kFour, true, "four lanes, packed rows"}};

// n nodes on a coarse lattice (many exact ties and coincident nodes) with
// jitter on some, sizes from a few values, types of every kind; node i lists
// lengths[i % lengths.size()] neighbours drawn from all nodes (itself, the
// last node and repeats included).
Truss make_truss(int n, const std::vector<int>& lengths, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> cell(0, 3), pick(0, n - 1), kind(0, 3), coin(0, 2);
    std::uniform_real_distribution<float> jitter(-0.4f, 0.4f);
    const float sizes[] = {0.5f, 1.0f, 1.5f, 2.0f};
    Truss t;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) t.P.push_back(0.5f * (float)cell(rng) + (coin(rng) == 0 ? jitter(rng) : 0.0f));
        t.hn.push_back(sizes[kind(rng)]);
        t.typ.push_back((unsigned char)kind(rng));  // interior, interface, junction, corner
    }
    t.nbr.assign((size_t)n * KOR_K, -1);
    t.nnb.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        const int m = lengths[i % lengths.size()];
        t.nnb[i] = m;
        for (int k = 0; k < m; ++k) {
            const int r = coin(rng);
            t.nbr[(size_t)i * KOR_K + k] = r == 0 ? n - 1 : r == 1 ? i : pick(rng);
        }
    }
    return t;
}

std::vector<float> forces(Truss& t, const Path& path, int32_t begin, int32_t end, float fscale, float fsurf)
{
    std::vector<float> F(t.hn.size() * 4, -7.0f);  // untouched outside [begin, end)
    tn::relax_detail::node_forces(t.input(fscale, fsurf, path.packed), begin, end, F.data(), path.lanes);
    return F;
}

TEST(RelaxForceLanes, SameBitsAsOneNodeAtATime)
{
    if (!tn::relax_detail::runs_lanes(ForceLanes::kEight)) GTEST_SKIP() << "this processor has no AVX";
    std::vector<int> every_length;  // 0 .. KOR_K, then full lists
    for (int m = 0; m <= KOR_K; ++m) every_length.push_back(m);
    struct Case {
        const char* name;
        int n;
        std::vector<int> lengths;
        int32_t begin, end;
        float fscale, fsurf;
    };
    const Case cases[] = {
        {"every length", 200, every_length, 0, 200, 1.2f, 1.0f},
        {"ragged inside groups", 203, {20, 3, 24, 0, 17, 24, 1, 9, 22}, 0, 203, 1.2f, 1.0f},
        {"full lists", 64, {KOR_K}, 0, 64, 1.2f, 1.0f},
        {"range starts and ends inside groups", 100, every_length, 3, 97, 1.2f, 1.0f},
        {"short ranges", 40, every_length, 5, 11, 1.2f, 1.0f},
        {"surface bars longer", 120, every_length, 0, 120, 1.1f, 1.45f},
        {"one node", 1, {0, 1}, 0, 1, 1.2f, 1.0f},
    };
    int compared = 0;
    for (const Case& c : cases)
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            Truss t = make_truss(c.n, c.lengths, seed);
            const std::vector<float> one = forces(t, kOne, c.begin, c.end, c.fscale, c.fsurf);
            for (const Path& path : kWide) {
                const std::vector<float> wide = forces(t, path, c.begin, c.end, c.fscale, c.fsurf);
                for (size_t i = 0; i < t.hn.size(); ++i)
                    ASSERT_EQ(std::memcmp(&one[4 * i], &wide[4 * i], 4 * sizeof(float)), 0)
                        << "node " << i << " with " << path.name;
                ++compared;
            }
        }
    EXPECT_EQ(compared, 7 * 3 * 3);
}

TEST(RelaxForceLanes, HandWorkedPushesInEveryLane)
{
    // Node 0 at the origin, size 2, among nine others; bars with fscale 1.2
    // rest at 0.6 (2 + h_j). Neighbour 1 at (1, 0, 0), size 2: rest 2.4,
    // push 1.4. Neighbour 2 at (0, 0, -2), size 1: rest 1.8, too long.
    // Neighbour 3 on node 0: length 0, skipped. So F = (-1.4, 0, 0), 1 bar.
    // Nodes 1 .. 9 list only node 0 at the same place or too far, so that
    // every lane of the groups runs its own case.
    Truss t;
    t.P = {0, 0, 0, 1, 0, 0, 0, 0, -2, 0, 0, 0};
    t.hn = {2, 2, 1, 2};
    t.typ = {0, 0, 0, 0};
    for (int i = 4; i < 10; ++i) {
        t.P.insert(t.P.end(), {100.0f + 10 * i, 0, 0});
        t.hn.push_back(1);
        t.typ.push_back(1);
    }
    t.nbr.assign(10 * KOR_K, 0);
    t.nnb.assign(10, 1);
    t.nnb[0] = 3;
    t.nbr[0] = 1, t.nbr[1] = 2, t.nbr[2] = 3;
    for (const Path& path : {kOne, kWide[0], kWide[1], kWide[2]}) {
        if (!tn::relax_detail::runs_lanes(path.lanes)) continue;
        SCOPED_TRACE(path.name);
        const std::vector<float> F = forces(t, path, 0, 10, 1.2f, 1.0f);
        // node 0: (l0 - l) / l times e = (2.4 - 1) / 1 (0 - 1), rounded once in float
        EXPECT_EQ(F[0], -((2.4f - 1.0f) / 1.0f));
        EXPECT_EQ(F[1], 0.0f);
        EXPECT_EQ(F[2], 0.0f);
        EXPECT_EQ(F[3], 1.0f);
        // node 1 pushed by node 0 the other way; node 3 sits on node 0 (no bar)
        EXPECT_EQ(F[4], (2.4f - 1.0f) / 1.0f);
        EXPECT_EQ(F[7], 1.0f);
        EXPECT_EQ(F[15], 0.0f);
        for (int i = 4; i < 10; ++i) EXPECT_EQ(F[4 * i + 3], 0.0f) << "far node " << i;
    }
}

}  // namespace

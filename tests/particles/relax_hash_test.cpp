// The relaxation's spatial hash: level layout, and neighbour lists against a
// brute-force O(n^2) search (24 nearest by distance then index; interior
// nodes of different labels never joined).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "particles/detail/hash_build.h"

namespace {

using tn::relax_detail::RelaxHash;
namespace ph = tn::particle_host;

tn::KorDims dims_of(int nx, int ny, int nz, float v)
{
    return tn::KorDims{nx, ny, nz, (nx + 7) / 8, (ny + 7) / 8, (nz + 7) / 8, v, v, v};
}

TEST(RelaxHashLayout, LevelsAndBins)
{
    // A 42 x 30 x 20 mm grid, reach 1.3 + 0.3: the finest bins are 1.6 hmin
    // wide, each level twice the one before, until a bin holds the reach of
    // hmax (at most 8 levels). Bins per axis are ceil(extent / side), worked
    // out by hand (no extent is a whole multiple of a side): side 1.6 gives
    // 27 x 19 x 13, 3.2 gives 14 x 10 x 7, 6.4 gives 7 x 5 x 4, 12.8 gives
    // 4 x 3 x 2, 25.6 gives 2 x 2 x 1, and every wider side 1 x 1 x 1.
    const std::array<int, 3> bins_from_1_6[8] = {{27, 19, 13}, {14, 10, 7}, {7, 5, 4}, {4, 3, 2},
                                                 {2, 2, 1},    {1, 1, 1},   {1, 1, 1}, {1, 1, 1}};
    struct Case {
        float hmin, hmax;
        int nlev;
        int first;   // index into bins_from_1_6 of the finest level
        int32_t W;   // bins of all levels
    };
    const Case cases[] = {{2.0f, 2.0f, 1, 1, 980},     {2.0f, 1.0f, 1, 1, 980},  {1.0f, 2.0f, 2, 0, 7649},
                          {1.0f, 2.5f, 3, 0, 7789},    {1.0f, 64.0f, 7, 0, 7819}, {1.0f, 64.5f, 8, 0, 7820},
                          {1.0f, 1000.0f, 8, 0, 7820}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hmin) + " " + std::to_string(c.hmax));
        ph::KorHash H;
        const int32_t W = tn::relax_detail::hash_layout(dims_of(42, 30, 20, 1.0f), c.hmin, c.hmax, 1.3f, 0.3f, H);
        EXPECT_EQ(H.nlev, c.nlev);
        EXPECT_FLOAT_EQ(H.b0, c.hmin * 1.6f);
        EXPECT_FLOAT_EQ(H.ox, -0.5f);
        EXPECT_EQ(W, c.W);
        int32_t off = 0;
        for (int L = 0; L < H.nlev; ++L) {
            const std::array<int, 3>& want = bins_from_1_6[c.first + L];
            EXPECT_EQ((std::array<int, 3>{H.dim[L][0], H.dim[L][1], H.dim[L][2]}), want) << "level " << L;
            EXPECT_EQ(H.off[L], off) << "level " << L;
            off += want[0] * want[1] * want[2];
        }
        // radii past the coarsest level stay at the coarsest level
        EXPECT_EQ(ph::kor_level_of(H, 1e6f), H.nlev - 1);
        EXPECT_EQ(ph::kor_level_of(H, H.b0), 0);
    }
    // a grid smaller than one bin has one bin along each axis
    ph::KorHash H;
    tn::relax_detail::hash_layout(dims_of(2, 2, 2, 1.0f), 3.0f, 3.0f, 1.3f, 0.3f, H);
    EXPECT_EQ(H.dim[0][0], 1);
    EXPECT_EQ(H.dim[0][1], 1);
    EXPECT_EQ(ph::kor_bin_key(H, 0, -50.0f, 7.0f, 1e9f), 0);  // outside: the nearest border bin
}

struct NodeSet {
    std::vector<float> P, hn;
    std::vector<uint16_t> lab;
    std::vector<uint8_t> typ;
};

// Brute force: every j within (t + skin) times the mean size, minus pairs of
// interior nodes of different labels, ordered by (distance, index), 24 kept.
std::vector<int> reference_list(const NodeSet& s, int i, float t, float skin)
{
    std::vector<std::pair<float, int>> cand;
    const int n = (int)s.lab.size();
    for (int j = 0; j < n; ++j) {
        if (j == i) continue;
        const float dx = s.P[3 * j] - s.P[3 * i], dy = s.P[3 * j + 1] - s.P[3 * i + 1],
                    dz = s.P[3 * j + 2] - s.P[3 * i + 2];
        const float d2 = dx * dx + dy * dy + dz * dz;
        const float r = (t + skin) * 0.5f * (s.hn[i] + s.hn[j]);
        if (!(d2 < r * r)) continue;
        if (s.typ[i] == 0 && s.typ[j] == 0 && s.lab[i] != s.lab[j]) continue;
        cand.push_back({std::sqrt(d2), j});
    }
    std::sort(cand.begin(), cand.end());
    std::vector<int> out;
    for (size_t k = 0; k < cand.size() && k < 24; ++k) out.push_back(cand[k].second);
    return out;
}

void expect_lists_match(const NodeSet& s, const tn::KorDims& d, float hmin, float hmax)
{
    const float t = 1.3f, skin = 0.3f;
    RelaxHash hash;
    hash.W = tn::relax_detail::hash_layout(d, hmin, hmax, t, skin, hash.H);
    tn::relax_detail::hash_build(s.P, s.lab, s.typ, s.hn, t, skin, hash);
    const int n = (int)s.lab.size();
    ASSERT_EQ(hash.cstart.back(), n);
    // the counting sort: each key's range holds exactly its nodes, in
    // ascending index order, and every node appears once
    std::vector<int> seen(n, 0);
    for (int32_t k = 0; k < hash.W; ++k) {
        ASSERT_LE(hash.cstart[k], hash.cstart[k + 1]) << "key " << k;
        for (int32_t q = hash.cstart[k]; q < hash.cstart[k + 1]; ++q) {
            const int j = hash.sorted[q];
            ASSERT_EQ(hash.key[j], k) << "slot " << q;
            if (q > hash.cstart[k]) ASSERT_LT(hash.sorted[q - 1], j) << "slot " << q;
            ++seen[j];
        }
    }
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), n);
    for (int i = 0; i < n; ++i) {
        const std::vector<int> ref = reference_list(s, i, t, skin);
        std::vector<int> got(hash.nbr.begin() + 24 * i, hash.nbr.begin() + 24 * i + hash.nnb[i]);
        ASSERT_EQ(got, ref) << "node " << i;
    }
}

TEST(RelaxHashSearch, RandomGradedNodesMatchBruteForce)
{
    const unsigned seed = 12345;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ux(-1.0f, 31.0f), uh(0.9f, 1.1f);
    const tn::KorDims d = dims_of(30, 30, 30, 1.0f);
    NodeSet s;
    for (int i = 0; i < 1500; ++i) {
        const float x = ux(rng), y = ux(rng), z = ux(rng);
        s.P.insert(s.P.end(), {x, y, z});
        // size graded along x (as the gradient limit grades the size field),
        // with a 10% jitter, so the nodes span several levels; a search visits
        // three levels, so it sees every bar of sizes within a factor of two
        s.hn.push_back((0.6f + 0.15f * std::clamp(x, 0.0f, 30.0f)) * uh(rng));
        s.lab.push_back((uint16_t)(1 + rng() % 3));
        s.typ.push_back((uint8_t)(rng() % 4));
    }
    expect_lists_match(s, d, 0.54f, 5.61f);
    // the same nodes at a third of the size: their bins span some 200 k keys,
    // so the counting sort's running sums run over several blocks of keys
    for (float& h : s.hn) h *= 0.3f;
    expect_lists_match(s, d, 0.16f, 1.7f);
}

TEST(RelaxHashSearch, LatticeTiesGoByIndex)
{
    // an integer lattice in shuffled index order: many candidates at exactly
    // the same distance, more than 24 within reach
    std::vector<std::array<float, 3>> pts;
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) pts.push_back({(float)i, (float)j, (float)k});
    std::mt19937 rng(7);
    std::shuffle(pts.begin(), pts.end(), rng);
    NodeSet s;
    for (size_t n = 0; n < pts.size(); ++n) {
        s.P.insert(s.P.end(), {pts[n][0], pts[n][1], pts[n][2]});
        s.hn.push_back(1.5f);
        s.lab.push_back(pts[n][0] < 4 ? 1 : 2);
        s.typ.push_back(pts[n][0] == 3 ? 1 : 0);  // one interface layer joins the two labels
    }
    expect_lists_match(s, dims_of(8, 8, 8, 1.0f), 1.5f, 1.5f);
    // two interior nodes across the label change are never joined; an
    // interface node is joined to both sides
    RelaxHash hash;
    hash.W = tn::relax_detail::hash_layout(dims_of(8, 8, 8, 1.0f), 1.5f, 1.5f, 1.3f, 0.3f, hash.H);
    tn::relax_detail::hash_build(s.P, s.lab, s.typ, s.hn, 1.3f, 0.3f, hash);
    bool cross_interface = false;
    for (size_t i = 0; i < pts.size(); ++i)
        for (int k = 0; k < hash.nnb[i]; ++k) {
            const int j = hash.nbr[24 * i + k];
            ASSERT_FALSE(s.typ[i] == 0 && s.typ[j] == 0 && s.lab[i] != s.lab[j]);
            cross_interface |= s.typ[i] == 1 && s.lab[j] == 2;
        }
    EXPECT_TRUE(cross_interface);
}

TEST(RelaxHashSearch, LoneNodeAndCoincidentNodes)
{
    NodeSet s;
    s.P = {1, 1, 1, 1, 1, 1, 9, 9, 9};
    s.hn = {1, 1, 1};
    s.lab = {1, 1, 1};
    s.typ = {0, 0, 0};
    RelaxHash hash;
    hash.W = tn::relax_detail::hash_layout(dims_of(10, 10, 10, 1.0f), 1.0f, 1.0f, 1.3f, 0.3f, hash.H);
    tn::relax_detail::hash_build(s.P, s.lab, s.typ, s.hn, 1.3f, 0.3f, hash);
    EXPECT_EQ(hash.nnb[0], 1);  // coincident nodes are listed
    EXPECT_EQ(hash.nnb[2], 0);
    std::vector<float> F(12, -1.0f);
    for (int i = 0; i < 3; ++i)
        ph::kor_force(s.hn.data(), s.P.data(), s.typ.data(), hash.nbr.data(), hash.nnb.data(), 1.2f, 1.0f, i,
                      F.data());
    // ... but push nothing; a node without bars has zero force and stiffness
    for (float f : F) EXPECT_EQ(f, 0.0f);
}

}  // namespace

// The full build's counting sort on several thread counts against a stable
// sort of the node ids by key: keys spread over several blocks of the
// running sums, keys left empty, and one key crowded with far more nodes
// than a bin usually holds (the bin's entries are put back in index order).
TEST(RelaxHashSort, BinsInIndexOrderOnAnyThreadCount)
{
    struct Case {
        const char* name;
        int32_t n, W;
        int crowd;  // one node in `crowd` goes to key 7 (0: none)
    };
    const Case cases[] = {{"sparse keys over many blocks", 40000, 300000, 0},
                          {"few keys, bins of a dozen", 20000, 1700, 0},
                          {"one crowded key", 5000, 70000, 3},
                          {"no nodes", 0, 1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(777);
        std::vector<int32_t> key(c.n);
        for (int32_t i = 0; i < c.n; ++i)
            key[i] = c.crowd > 0 && rng() % c.crowd == 0 ? 7 : (int32_t)(rng() % (uint32_t)c.W);
        std::vector<int32_t> want(c.n);
        for (int32_t i = 0; i < c.n; ++i) want[i] = i;
        std::stable_sort(want.begin(), want.end(), [&](int32_t a, int32_t b) { return key[a] < key[b]; });
        std::vector<int32_t> want_start(c.W + 1, c.n);
        for (int32_t s = c.n - 1; s >= 0; --s) want_start[key[want[s]]] = s;
        for (int32_t k = c.W - 1; k >= 0; --k) want_start[k] = std::min(want_start[k], want_start[k + 1]);
        for (int threads : {1, 2, 8}) {
            tn::pool::set_default_threads(threads);
            std::vector<int32_t> cs(c.W + 1, -5), sorted(c.n, -5);
            tn::relax_detail::bin_sort(key.data(), c.n, c.W, cs.data(), sorted.data());
            EXPECT_EQ(sorted, want) << threads << " threads";
            EXPECT_EQ(cs, want_start) << threads << " threads";
        }
        tn::pool::set_default_threads(0);
    }
}

namespace {

// The rebuild rule: more than n / div nodes past half the skin, div the
// given divisor (0: KOR_REBUILD_DIV, 300 in the tests' environment), at
// least 1000 in the last fifth of the budget or within 4 dptol.
TEST(RelaxHashRebuild, DivisorGivenOrDefault)
{
    struct Case {
        int it;
        float bound;
        int64_t drifting;
        int32_t divisor;
        bool due;
    };
    const Case cases[] = {
        {10, 0.1f, 101, 30, true},  {10, 0.1f, 100, 30, false},   // 3000 / 30 = 100
        {10, 0.1f, 11, 0, true},    {10, 0.1f, 10, 0, false},     // 3000 / 300 = 10
        {80, 0.1f, 4, 30, true},    {80, 0.1f, 3, 30, false},     // last fifth: 3000 / 1000
        {10, 0.007f, 4, 30, true},  {10, 0.009f, 4, 30, false},   // within 4 dptol = 0.008: 1000
    };
    for (const Case& c : cases)
        EXPECT_EQ(tn::relax_detail::rebuild_due(c.it, 100, c.bound, 0.002f, 3000, c.drifting, c.divisor), c.due)
            << "it " << c.it << " bound " << c.bound << " drifting " << c.drifting << " divisor " << c.divisor;
}

}  // namespace

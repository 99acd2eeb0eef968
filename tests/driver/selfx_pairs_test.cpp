// Self-intersection test: pair cases, the crossing-pair list, collapsed
// facets, and a broad phase that stays exact when tiny and huge triangles mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "check_fixtures.h"
#include "meshio/kor_meshio.h"
#include "pool/parallel_for.h"
#include "support/kor_test_support.h"
#include "surface/kor_selfx.h"

namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// Nodes given inline; triangles index them.
struct Soup {
    std::vector<double> nodes;
    std::vector<int32_t> tris;
};

template <class M>
uint64_t crossings(const M& s, Pairs* pairs = nullptr) {
    return tn::self_intersections(s.nodes, s.tris, pairs, 20);
}

TEST(SelfIntersections, ClosedProperSurfaceHasNone) {
    const tn::Mesh s = kor_check_fixture::icosphere(2);
    ASSERT_EQ(s.tris.size(), 3u * 320u);
    EXPECT_EQ(crossings(s), 0u);
}

TEST(SelfIntersections, PairCases) {
    struct Case {
        const char* name;
        Soup soup;
        uint64_t want;
    };
    const std::vector<Case> cases = {
        {"two copies of one triangle", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0, 1, 2}}, 1},
        {"copy in another corner order", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 2, 0, 1}}, 1},
        {"coplanar, shared edge, opposite sides",
         {{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 1, 3, 2}}, 0},
        {"coplanar, shared edge, folded onto one side",
         {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2, 0.2, 0}, {0, 1, 2, 1, 2, 3}}, 1},
        {"shared edge, not coplanar", {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2, 0.2, 1}, {0, 1, 2, 1, 2, 3}}, 0},
        {"shared corner, opposite edge through the other",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5, 0.5, -1, 0.5, 0.5, 1}, {0, 1, 2, 0, 3, 4}}, 1},
        {"shared corner, one far corner beyond an edge line, the far edge through the face",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, -1, 0.5, -1, 2, 0.5, 1}, {0, 1, 2, 0, 3, 4}}, 1},
        {"coplanar, shared corner, apart", {{0, 0, 0, 2, 0, 0, 1, 2, 0, -1, 2, 0, -2, 0, 0}, {0, 1, 2, 0, 3, 4}}, 0},
        {"coplanar, shared corner, overlapping",
         {{0, 0, 0, 2, 0, 0, 1, 2, 0, 2, 1, 0, -2, 0, 0}, {0, 1, 2, 0, 3, 4}}, 1},
        {"shared corner, touching nowhere else",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, -1, -1, -1, -1, -1, 1}, {0, 1, 2, 0, 3, 4}}, 0},
        {"corner inside the other's face, no shared id",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5, 0.5, 0, 0.5, 3, 1, 3, 0.5, 1}, {0, 1, 2, 3, 4, 5}}, 1},
        {"boxes overlap, triangles apart",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 1.5, 1.5, -1, 1.5, 1.5, 1, 3, 3, 0}, {0, 1, 2, 3, 4, 5}}, 0},
        {"crossing through the middle",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5, 0.5, -1, 0.5, 0.5, 1, -3, -3, 0}, {0, 1, 2, 3, 4, 5}}, 1},
        {"one triangle", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}, 0},
        {"shared corner, the other two above the face",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5, 0.5, 1, 0.6, 0.4, 2}, {0, 1, 2, 0, 3, 4}}, 0},
        {"shared corner, the other two below, over the opposite edge",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 3, 3, -1, 4, 2, -2}, {0, 1, 2, 0, 3, 4}}, 0},
        {"no shared id, all above the plane, boxes overlap",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5, 0.5, 0.5, 1.5, 0.2, 1, 0.2, 1.5, 2}, {0, 1, 2, 3, 4, 5}}, 0},
        // On the tilted plane z = x, exactly: no orientation filter decides.
        {"coplanar on a tilted plane, no shared id, beyond an edge",
         {{0, 0, 0, 2, 0, 2, 0, 2, 0, 1.5, 1.5, 1.5, 2, 1, 2, 2, 2, 2}, {0, 1, 2, 3, 4, 5}}, 0},
        {"coplanar on a tilted plane, no shared id, two corners beyond an edge, one inside",
         {{0, 0, 0, 2, 0, 2, 0, 2, 0, 1.5, 1.5, 1.5, 2, 1, 2, 0.5, 0.5, 0.5}, {0, 1, 2, 3, 4, 5}}, 1},
        {"coplanar on a tilted plane, no shared id, inside",
         {{0, 0, 0, 2, 0, 2, 0, 2, 0, 0.5, 0.5, 0.5, 1.5, 0.5, 1.5, 0.5, 1.5, 0.5}, {0, 1, 2, 3, 4, 5}}, 1},
        {"no shared id, corners on both sides of the plane and of the face",
         {{0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5, 0.5, -1, 0.5, 0.5, 1, 5, 5, 0.5}, {0, 1, 2, 3, 4, 5}}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(crossings(c.soup), c.want) << c.name;
}

TEST(SelfIntersections, ListsTheFirstTwentyPairsAndCountsAll) {
    const tn::Mesh s = kor_check_fixture::walls_and_rods();
    Pairs pairs;
    EXPECT_EQ(crossings(s, &pairs), 25u);
    ASSERT_EQ(pairs.size(), 20u);
    Pairs want;
    for (int32_t a = 0; a < 5 && want.size() < 20; ++a)
        for (int32_t b = 5; b < 10 && want.size() < 20; ++b) want.emplace_back(a, b);
    EXPECT_EQ(pairs, want);
    EXPECT_EQ(crossings(s), 25u);

    Pairs full(20, {-1, -1});
    EXPECT_EQ(crossings(s, &full), 25u);
    EXPECT_EQ(full.size(), 20u);
    EXPECT_EQ(full.back(), std::make_pair(-1, -1));
}

// Marked (fresh) triangles: only pairs with a marked triangle are decided.
// Five walls (0-4) each crossed by five rods (5-9); triangle 10 copies wall 0.
TEST(SelfIntersections, FreshMarksLeaveOutPairsOfUnmarkedTriangles) {
    tn::Mesh s = kor_check_fixture::walls_and_rods();
    s.tris.insert(s.tris.end(), {0, 1, 2});
    struct Case {
        const char* name;
        std::vector<int> marked;
        uint64_t want;
        Pairs first;  // the smallest pairs listed
    };
    const std::vector<Case> cases = {
        {"none", {}, 0, {}},
        {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 31, {{0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10}}},
        {"wall 1", {1}, 5, {{1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}}},
        {"rods 5 and 9", {5, 9}, 12, {{0, 5}, {0, 9}, {1, 5}, {1, 9}}},
        {"the copy of wall 0", {10}, 6, {{0, 10}, {5, 10}, {6, 10}, {7, 10}, {8, 10}, {9, 10}}},
        {"every wall, no rod", {0, 1, 2, 3, 4}, 26, {{0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> fresh(11, 0);
        for (int t : c.marked) fresh[size_t(t)] = 1;
        Pairs pairs;
        EXPECT_EQ(tn::self_intersections(s.nodes, s.tris, &pairs, 20, &fresh), c.want) << c.name;
        ASSERT_GE(pairs.size(), c.first.size()) << c.name;
        EXPECT_EQ(Pairs(pairs.begin(), pairs.begin() + std::ptrdiff_t(c.first.size())), c.first) << c.name;
    }
}

TEST(SelfIntersections, CollapsedFacetsAreCountedAndLeftOut) {
    // A collapsed facet (0, 0, 1) lying across a proper triangle, and one
    // with all three corners equal: neither reaches the pair test.
    Soup s;
    s.nodes = {0, 0, -1, 0, 0, 1, -1, -1, 0, 1, -1, 0, 0, 1, 0};
    s.tris = {0, 0, 1, 2, 3, 4, 1, 1, 1};
    EXPECT_EQ(tn::repeated_corner_triangles(s.tris), 2u);
    EXPECT_EQ(crossings(s), 0u);
    // The same facet with three distinct ids (a zero-area sliver along z)
    // does reach the pair test, as a control.
    s.nodes.insert(s.nodes.end(), {0, 0, -1});
    s.tris = {2, 3, 4, 0, 1, 5};
    EXPECT_EQ(tn::repeated_corner_triangles(s.tris), 0u);
    EXPECT_EQ(crossings(s), 1u);
}

// The triangles are walked in ranges on every core: the count and the
// listed pairs (the smallest ones) do not depend on the thread count.
TEST(SelfIntersections, ThreadCountChangesNothing) {
    std::mt19937 rng(777u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Soup s;
    for (int t = 0; t < 9000; ++t) {  // several ranges of triangles
        const double c[3] = {unit(rng), unit(rng), unit(rng)};
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) s.nodes.push_back(c[d] + 0.03 * (unit(rng) - 0.5));
        s.tris.insert(s.tris.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    }
    Pairs one, many, all;
    tn::pool::set_default_threads(1);
    const uint64_t n1 = crossings(s, &one);
    const uint64_t all_count = tn::self_intersections(s.nodes, s.tris, &all, 1u << 30);
    tn::pool::set_default_threads(4);
    const uint64_t n4 = crossings(s, &many);
    tn::pool::set_default_threads(0);
    EXPECT_GT(n1, 100u);
    EXPECT_EQ(n1, n4);
    EXPECT_EQ(all_count, n1);
    ASSERT_EQ(all.size(), n1);
    EXPECT_EQ(one, many);
    // The listed pairs are the smallest of all, in order, and come from
    // triangles across the ranges.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(one, Pairs(all.begin(), all.begin() + 20));
    EXPECT_GT(all.back().first, 4096);
}

// One pair decided alone.
template <class M>
bool pair_cross(const M& s, size_t a, size_t b) {
    const std::vector<int32_t> two = {s.tris[3 * a], s.tris[3 * a + 1], s.tris[3 * a + 2],
                                      s.tris[3 * b], s.tris[3 * b + 1], s.tris[3 * b + 2]};
    return tn::self_intersections(s.nodes, two, nullptr, 0) != 0;
}

// Every pair decided alone: the reference the broad phase must match.
template <class M>
Pairs brute_force_pairs(const M& s) {
    Pairs out;
    const size_t T = s.tris.size() / 3;
    for (size_t a = 0; a < T; ++a)
        for (size_t b = a + 1; b < T; ++b)
            if (pair_cross(s, a, b)) out.emplace_back(int32_t(a), int32_t(b));
    return out;
}

template <class M>
uint64_t brute_force(const M& s) {
    return brute_force_pairs(s).size();
}

// A second, independent broad phase for surfaces too large for all pairs:
// boxes sorted by their low x, swept, every pair whose closed boxes meet
// decided alone.
template <class M>
Pairs swept_pairs(const M& s) {
    const size_t T = s.tris.size() / 3;
    std::vector<std::array<double, 6>> box(T);
    for (size_t t = 0; t < T; ++t)
        for (int k = 0; k < 3; ++k) {
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            for (int c = 0; c < 3; ++c) {
                const double x = s.nodes[3 * size_t(s.tris[3 * t + c]) + k];
                lo = std::min(lo, x), hi = std::max(hi, x);
            }
            box[t][k] = lo, box[t][3 + k] = hi;
        }
    std::vector<size_t> order(T);
    for (size_t t = 0; t < T; ++t) order[t] = t;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return box[a][0] < box[b][0]; });
    Pairs out;
    for (size_t i = 0; i < T; ++i)
        for (size_t j = i + 1; j < T && box[order[j]][0] <= box[order[i]][3]; ++j) {
            const auto& p = box[order[i]];
            const auto& q = box[order[j]];
            if (p[1] > q[4] || q[1] > p[4] || p[2] > q[5] || q[2] > p[5]) continue;
            const size_t a = std::min(order[i], order[j]), b = std::max(order[i], order[j]);
            if (pair_cross(s, a, b)) out.emplace_back(int32_t(a), int32_t(b));
        }
    std::sort(out.begin(), out.end());
    return out;
}

template <class M>
Pairs all_pairs(const M& s) {
    Pairs pairs;
    const uint64_t n = tn::self_intersections(s.nodes, s.tris, &pairs, 1u << 30);
    EXPECT_EQ(n, pairs.size());
    return pairs;
}

TEST(SelfIntersections, MixedSizesMatchEveryPairDecidedAlone) {
    const unsigned seed = 12345u;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Soup s;
    for (int t = 0; t < 400; ++t) {
        // Sizes spread over six orders of magnitude, some sharing corners.
        const double size = std::pow(10.0, -5.0 + 6.0 * unit(rng));
        const double c[3] = {unit(rng), unit(rng), unit(rng)};
        int32_t ids[3];
        for (int k = 0; k < 3; ++k) {
            if (k > 0 && t > 0 && rng() % 8 == 0) {
                ids[k] = int32_t(rng() % (s.nodes.size() / 3));
                if (ids[k] == ids[0] || (k == 2 && ids[k] == ids[1])) ids[k] = int32_t(s.nodes.size() / 3 + 7);
            } else {
                ids[k] = -1;
            }
        }
        for (int k = 0; k < 3; ++k)
            if (ids[k] < 0 || ids[k] >= int32_t(s.nodes.size() / 3)) {
                ids[k] = int32_t(s.nodes.size() / 3);
                for (int d = 0; d < 3; ++d) s.nodes.push_back(c[d] + size * (unit(rng) - 0.5));
            }
        s.tris.insert(s.tris.end(), ids, ids + 3);
    }
    ASSERT_EQ(tn::repeated_corner_triangles(s.tris), 0u);
    const uint64_t want = brute_force(s);
    EXPECT_GT(want, 0u);
    EXPECT_EQ(crossings(s), want);
}

// Broad-phase corner cases beside every pair decided alone: equal boxes and
// centres (the tree's median splits meet ties), boxes meeting only on their
// closed boundary, coplanar sheets, a dented closed surface.
// `count` triangles of corners within `size` of random centres in the unit cube.
Soup random_soup(unsigned seed, int count, double size) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Soup soup;
    for (int t = 0; t < count; ++t) {
        const double c[3] = {unit(rng), unit(rng), unit(rng)};
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) soup.nodes.push_back(c[d] + size * (unit(rng) - 0.5));
        soup.tris.insert(soup.tris.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    }
    return soup;
}

struct BroadPhaseCase {
    const char* name;
    Soup soup;
    size_t want;  // crossing pairs by construction (0: only the all-pairs answer)
};

std::vector<BroadPhaseCase> broad_phase_cases() {
    using Case = BroadPhaseCase;
    std::vector<Case> cases;
    {
        Soup s{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {}};
        for (int k = 0; k < 40; ++k) {
            const int32_t r = k % 3;
            s.tris.insert(s.tris.end(), {r, (r + 1) % 3, (r + 2) % 3});
        }
        cases.push_back({"forty copies of one triangle", s, 40 * 39 / 2});
    }
    {
        // Triangles through the origin at 30 angles, no id shared: each
        // pair meets in a segment through it.
        Soup s;
        for (int k = 0; k < 30; ++k) {
            const double a = 0.1 * k, c = std::cos(a), d = std::sin(a);
            const int32_t b = int32_t(s.nodes.size() / 3);
            s.nodes.insert(s.nodes.end(), {-c, -d, -1, -c, -d, 1, c, d, 0});
            s.tris.insert(s.tris.end(), {b, b + 1, b + 2});
        }
        cases.push_back({"a fan through one point", s, 30 * 29 / 2});
    }
    {
        // A chain of triangles along the x axis, each in its own plane
        // through the axis and touching the next at one point (the same
        // coordinates under two ids): their boxes meet only there.
        Soup s;
        for (int k = 0; k < 50; ++k) {
            const int32_t b = int32_t(s.nodes.size() / 3);
            s.nodes.insert(s.nodes.end(), {double(k), 0, 0, double(k + 1), 0, 0, k + 0.5, 1, 0.3 + 0.01 * k});
            s.tris.insert(s.tris.end(), {b, b + 1, b + 2});
        }
        cases.push_back({"a chain touching at points", s, 49});
    }
    {
        // A flat 12 x 12 grid of squares (two triangles each), and a copy of
        // its middle squares shifted by a third of a square in x and y.
        Soup s;
        const int n = 12;
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) s.nodes.insert(s.nodes.end(), {double(i), double(j), 0});
        auto id = [&](int i, int j) { return int32_t(j * (n + 1) + i); };
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                s.tris.insert(s.tris.end(), {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j), id(i + 1, j + 1),
                                             id(i, j + 1)});
        const int32_t b = int32_t(s.nodes.size() / 3);
        s.nodes.insert(s.nodes.end(), {5 + 1.0 / 3, 5 + 1.0 / 3, 0, 6 + 1.0 / 3, 5 + 1.0 / 3, 0, 6 + 1.0 / 3,
                                       6 + 1.0 / 3, 0});
        s.tris.insert(s.tris.end(), {b, b + 1, b + 2});
        cases.push_back({"a flat grid and a shifted triangle on it", s, 0});
    }
    {
        const tn::Mesh ball = kor_check_fixture::icosphere(2);
        Soup s{ball.nodes, ball.tris};
        for (size_t v = 0; v < 5; ++v)  // the first nodes pushed through the centre
            for (int k = 0; k < 3; ++k) s.nodes[3 * v + size_t(k)] *= -0.5;
        cases.push_back({"an icosphere with nodes pushed through", s, 0});
    }
    return cases;
}

TEST(SelfIntersections, BroadPhaseFindsEveryPairAsAllPairsDo) {
    for (const BroadPhaseCase& c : broad_phase_cases()) {
        SCOPED_TRACE(c.name);
        const Pairs want = brute_force_pairs(c.soup);
        if (c.want != 0) EXPECT_EQ(want.size(), c.want);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(all_pairs(c.soup), want);
    }
}

// Surfaces large enough to be cut into tasks for the cores, beside the swept
// boxes: the sample surfaces that cross (pig, bones) and a random soup, on
// one thread and on four.
TEST(SelfIntersections, BroadPhaseMatchesSweptBoxesOnLargeSurfaces) {
    std::vector<std::pair<std::string, tn::Mesh>> meshes;
    for (const char* name : {"surfaces/pig.stl", "surfaces/bones.off"}) {
        const auto path = kor_test::shared_data(name);
        KOR_REQUIRE_FILE(path);
        meshes.emplace_back(name, tn::read_mesh(path.string()));
    }
    const Soup soup = random_soup(4242u, 12000, 0.02);
    meshes.emplace_back("random soup", tn::Mesh{});
    meshes.back().second.nodes = soup.nodes;
    meshes.back().second.tris = soup.tris;
    size_t compared = 0;
    for (const auto& [name, m] : meshes) {
        SCOPED_TRACE(name);
        ASSERT_GT(m.tris.size() / 3, 4096u);  // past one task
        const Pairs want = swept_pairs(m);
        EXPECT_FALSE(want.empty());
        for (int threads : {1, 4}) {
            tn::pool::set_default_threads(threads);
            EXPECT_EQ(all_pairs(m), want) << threads << " threads";
        }
        tn::pool::set_default_threads(0);
        ++compared;
    }
    EXPECT_EQ(compared, 3u);
}

// With few triangles marked as fresh, the marked ones get a tree of their
// own which every other triangle meets: the pairs found are those of all
// pairs decided alone that hold a marked triangle, for markings on either
// side of that choice, on one thread and on four.
TEST(SelfIntersections, MarkedTrianglesMeetEveryPairAllPairsFind) {
    std::vector<std::pair<std::string, Soup>> soups;
    for (BroadPhaseCase& c : broad_phase_cases()) soups.emplace_back(c.name, std::move(c.soup));
    // Past one task of the walk and of the known triangles' ranges.
    soups.emplace_back("random soup", random_soup(5151u, 10000, 0.02));
    struct Marking {
        const char* name;
        size_t every, first, last;  // marked: t % every == 0, or first <= t < last
    };
    const std::vector<Marking> markings = {
        {"the first triangle", 0, 0, 1},
        {"every ninth", 9, 0, 0},
        {"a run of a tenth in the middle", 0, 0, 0},  // bounds set per soup
        {"every other (a tree over all)", 2, 0, 0},
    };
    size_t compared = 0;
    for (const auto& [name, s] : soups) {
        SCOPED_TRACE(name);
        const size_t T = s.tris.size() / 3;
        const Pairs every = T > 4096 ? swept_pairs(s) : brute_force_pairs(s);
        ASSERT_FALSE(every.empty());
        for (Marking m : markings) {
            SCOPED_TRACE(m.name);
            if (m.every == 0 && m.last == 0) m.first = T / 2, m.last = T / 2 + std::max<size_t>(T / 10, 1);
            std::vector<uint8_t> fresh(T, 0);
            for (size_t t = 0; t < T; ++t) fresh[t] = (m.every != 0 && t % m.every == 0) || (t >= m.first && t < m.last);
            Pairs want;
            for (const auto& [a, b] : every)
                if (fresh[size_t(a)] || fresh[size_t(b)]) want.emplace_back(a, b);
            for (int threads : {1, 4}) {
                tn::pool::set_default_threads(threads);
                Pairs got;
                EXPECT_EQ(tn::self_intersections(s.nodes, s.tris, &got, 1u << 30, &fresh), want.size());
                EXPECT_EQ(got, want) << threads << " threads";
            }
            tn::pool::set_default_threads(0);
            ++compared;
        }
    }
    EXPECT_EQ(compared, 6u * markings.size());
}

TEST(SelfIntersections, HugeTiltedTriangleAmongManyTinyOnes) {
    // One triangle spanning the whole box, tilted so its box is a cube, and
    // 20000 tiny triangles near its plane, about half of them crossing it; a
    // grid sized by the mean edge would enter the big one into ~10^9 cells.
    Soup s;
    s.nodes = {0, 0, 0, 1, 1, 0, 0, 1, 1};  // points u (1, 1, 0) + v (0, 1, 1)
    s.tris = {0, 1, 2};
    std::mt19937 rng(99u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double e = 1e-4;
    for (int t = 0; t < 20000; ++t) {
        double u = unit(rng), v = unit(rng);
        if (u + v > 1) u = 1 - u, v = 1 - v;
        const double x = u, y = u + v, z = v + 2 * e * (unit(rng) - 0.5);
        const int32_t b = int32_t(s.nodes.size() / 3);
        s.nodes.insert(s.nodes.end(), {x, y, z - e / 2, x + e, y, z + e / 2, x, y + e, z + e / 2});
        s.tris.insert(s.tris.end(), {b, b + 1, b + 2});
    }
    // Only pairs with the big triangle can cross; decide each alone.
    uint64_t want = 0;
    for (size_t t = 1; t < s.tris.size() / 3; ++t) {
        const std::vector<int32_t> two = {0, 1, 2, s.tris[3 * t], s.tris[3 * t + 1], s.tris[3 * t + 2]};
        want += tn::self_intersections(s.nodes, two, nullptr, 0);
    }
    EXPECT_GT(want, 0u);
    EXPECT_EQ(crossings(s), want);
}

TEST(SelfIntersections, HugeAndNonFiniteCoordinatesNeitherCrashNorHang) {
    // Near the top of the double range differences overflow; scaling by a
    // power of two keeps every exact sign, so the count must not change.
    tn::Mesh s = kor_check_fixture::walls_and_rods();
    tn::Mesh huge = s;
    for (double& x : huge.nodes) x = std::ldexp(x, 1017);
    EXPECT_EQ(crossings(huge), 25u);

    // NaN and infinite corners (which the readers refuse) leave their
    // triangles out; the rest is still tested.
    for (double bad : {std::nan(""), HUGE_VAL}) {
        tn::Mesh m = s;
        m.nodes[0] = bad;  // a corner of wall 0
        EXPECT_EQ(crossings(m), 20u);
        const double p[3] = {0, 0, 0}, q[3] = {1, 0, 0}, r[3] = {0, 1, 0}, w[3] = {bad, 0, 1};
        EXPECT_EQ(tn::orient3d_sign(p, q, r, w), 0);
    }
}

TEST(Orientation, FilterAndExactSignAgree) {
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    const double up[3] = {0.3, 0.3, 1}, in_plane[3] = {0.3, 0.3, 0};
    const double tiny[3] = {0.3, 0.3, 1e-300};
    EXPECT_EQ(tn::orient3d_sign(a, b, c, up), 1);
    EXPECT_EQ(tn::orient3d_sign(a, c, b, up), -1);
    EXPECT_EQ(tn::orient3d_sign(a, b, c, in_plane), 0);
    EXPECT_EQ(tn::orient3d_sign(a, b, c, tiny), 1);
    // Near-collinear lattice points: the float determinant alone is unreliable.
    const double p[3] = {0.1, 0.2, 0.3}, q[3] = {0.1 * 3, 0.2 * 3, 0.3 * 3}, r[3] = {0.7, 1.4, 2.1};
    const double s[3] = {5, -1, 2};
    EXPECT_EQ(tn::orient3d_sign(p, q, r, s), -tn::orient3d_sign(q, p, r, s));
}

}  // namespace

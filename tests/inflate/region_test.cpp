// Label-set regions and their boundary faces on generated lattices, held
// against brute-force references.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <random>

#include "inflate/kor_inflate_region.h"
#include "kit/tet_layout.h"
#include "lattice.h"

using namespace tn::infl;
using infl_test::make_lattice;

namespace {

tn::InflateSet set_of(std::vector<int32_t> labels, std::vector<int32_t> excludes = {}, int32_t seed = -1,
                      int32_t side = 0) {
    tn::InflateSet s;
    s.labels = std::move(labels);
    s.excludes = std::move(excludes);
    s.seed = seed;
    s.side = side;
    return s;
}

struct Selected {
    std::vector<uint8_t> region;
    size_t excluded = 0, cleaned = 0;
    std::array<double, 3> plane{0, 0, 0};
};

Selected select(const tn::Mesh& m, const tn::InflateSet& s) {
    Selected r;
    r.region = region_tets(m, s, tet_adjacency(m), r.excluded, r.cleaned, r.plane);
    return r;
}

size_t count(const std::vector<uint8_t>& v) { return size_t(std::count(v.begin(), v.end(), 1)); }

}  // namespace

TEST(TetAdjacency, EqualsABruteForceFaceMap) {
    std::mt19937 rng(7);
    auto L = make_lattice(4, 3, 3, [](int, int, int, int) { return 1; });
    // Shuffle the tets so that incidence order differs from lattice order.
    std::vector<size_t> order(L.mesh.tets.size() / 4);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    tn::Mesh m = L.mesh;
    for (size_t i = 0; i < order.size(); ++i)
        for (int c = 0; c < 4; ++c) m.tets[4 * i + size_t(c)] = L.mesh.tets[4 * order[i] + size_t(c)];
    const auto nbr = tet_adjacency(m);
    const auto fm = infl_test::face_map(m);
    size_t inner = 0;
    for (size_t t = 0; t < m.tets.size() / 4; ++t)
        for (int k = 0; k < 4; ++k) {
            std::array<int32_t, 3> f{m.tets[4 * t + size_t(tn::kFaceOf[k][0])], m.tets[4 * t + size_t(tn::kFaceOf[k][1])],
                                     m.tets[4 * t + size_t(tn::kFaceOf[k][2])]};
            std::sort(f.begin(), f.end());
            const auto& users = fm.at(f);
            int32_t want = -1;
            for (int32_t u : users)
                if (size_t(u) != t) want = u;
            EXPECT_EQ(nbr[4 * t + size_t(k)], want) << t << " " << k;
            inner += want >= 0;
        }
    EXPECT_EQ(inner, 2 * (fm.size() - 2 * 2 * (4 * 3 + 4 * 3 + 3 * 3)));  // two triangles per boundary square
    EXPECT_TRUE(tet_adjacency(tn::Mesh{}).empty());
}

TEST(MidPlane, NoPointsGivesTheFirstCoarseGridPoint) {
    const auto p = mid_plane({}, {});
    EXPECT_NEAR(p[0], -0.3, 1e-12);
    EXPECT_NEAR(p[1], -0.3, 1e-12);
    EXPECT_EQ(p[2], 0.0);
}

namespace {

// The cost of one slope pair, written out from the definition.
void plane_cost(const std::vector<double>& xyz, const std::vector<double>& w, double a, double b, double& cost,
                double& c) {
    double sw = 0, swp = 0;
    for (size_t k = 0; k < w.size(); ++k) {
        sw += w[k];
        swp += w[k] * (xyz[3 * k] + a * xyz[3 * k + 1] + b * xyz[3 * k + 2]);
    }
    const double m = sw > 0 ? swp / sw : 0;
    cost = 1e300;
    for (int v = 2; v <= 38; ++v) {
        double s = 0;
        for (size_t k = 0; k < w.size(); ++k) {
            const double rel = xyz[3 * k] + a * xyz[3 * k + 1] + b * xyz[3 * k + 2] - (m - 20.5);
            if (rel >= v - 2 && rel < v + 3) s += w[k];
        }
        const double win = s * std::sqrt(1 + a * a + b * b) + std::abs(v - 20) * 1e-9;
        if (win < cost) {
            cost = win;
            c = m - 20.5 + v + 0.5;
        }
    }
}

}  // namespace

TEST(MidPlane, EqualsAnExhaustiveSearchAndFindsASlantedGap) {
    // Two blobs on either side of the slanted plane x + 0.12 y - 0.07 z = 3,
    // 6 apart: only slopes near the gap's fit a 5-wide empty window.
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0, 6);
    std::vector<double> xyz, w;
    for (int i = 0; i < 3000; ++i) {
        const double y = g(rng), z = g(rng), side = i % 2 ? 1 : -1;
        const double x = 3 - 0.12 * y + 0.07 * z + side * (3 + std::abs(g(rng)));
        xyz.insert(xyz.end(), {x, y, z});
        w.push_back(0.5 + (i % 7) * 0.25);
    }
    const auto p = mid_plane(xyz, w);
    // Exhaustive: the coarse grid, then the fine grid around its best.
    double best = 1e300, ba = 0, bb = 0, bc = 0;
    const auto scan = [&](double a0, double b0, int h, double step) {
        for (int i = -h; i <= h; ++i)
            for (int j = -h; j <= h; ++j) {
                double cost, c;
                plane_cost(xyz, w, a0 + i * step, b0 + j * step, cost, c);
                if (cost < best) best = cost, ba = a0 + i * step, bb = b0 + j * step, bc = c;
            }
    };
    scan(0, 0, 6, 0.05);
    scan(ba, bb, 4, 0.01);
    EXPECT_NEAR(p[0], ba, 1e-12);
    EXPECT_NEAR(p[1], bb, 1e-12);
    EXPECT_NEAR(p[2], bc, 1e-9);
    // The plane lies in the gap: every point on its own blob's side.
    size_t wrong = 0;
    for (size_t k = 0; k < w.size(); ++k) {
        const bool left = xyz[3 * k] + p[0] * xyz[3 * k + 1] + p[1] * xyz[3 * k + 2] < p[2];
        wrong += left != (k % 2 == 0);
    }
    EXPECT_EQ(wrong, 0u) << p[0] << " " << p[1] << " " << p[2];
    EXPECT_NEAR(p[0], 0.12, 0.05);
    EXPECT_NEAR(p[1], -0.07, 0.05);
    // A point that is not a number makes the mean one too: every bin test
    // fails, no bin index is formed, and the first coarse grid point wins.
    xyz.insert(xyz.end(), {std::nan(""), 0, 0});
    w.push_back(1);
    const auto q = mid_plane(xyz, w);
    EXPECT_NEAR(q[0], -0.3, 1e-12);
    EXPECT_NEAR(q[1], -0.3, 1e-12);
}

// Region cases on a 6 x 4 x 4 lattice (cubes of x slab i).
TEST(RegionTets, EdgeCases) {
    struct Case {
        const char* name;
        std::function<int32_t(int, int, int, int)> label;
        tn::InflateSet set;
        size_t region, excluded, cleaned;  // tets; counters after the call
    };
    const size_t slab = 6 * 4 * 4;  // tets per x slab
    const auto slabs = [](std::vector<int32_t> l) {
        return [l](int i, int, int, int) { return l[size_t(i)]; };
    };
    const std::vector<Case> cases = {
        {"set absent", slabs({1, 2, 2, 2, 2, 5}), set_of({9}), 0, 0, 0},
        {"huge label, nothing allocated", slabs({1, 2, 2, 2, 2, 5}), set_of({INT32_MAX}, {INT32_MAX - 1}, INT32_MAX),
         0, 0, 0},
        {"no seed tet with exclusions", slabs({3, 2, 2, 2, 2, 5}), set_of({2}, {5}, 1), 0, 4 * slab, 0},
        {"unreached part dropped with exclusions", slabs({1, 2, 0, 2, 2, 5}), set_of({1, 2}, {7}), 2 * slab, 2 * slab,
         0},
        {"unreached part kept without exclusions", slabs({1, 2, 0, 2, 2, 5}), set_of({1, 2}), 4 * slab, 0, 0},
        {"whole lattice, nothing cleaned", slabs({1, 1, 1, 1, 1, 1}), set_of({1}), 6 * slab, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto L = make_lattice(6, 4, 4, c.label);
        const auto r = select(L.mesh, c.set);
        EXPECT_EQ(count(r.region), c.region);
        EXPECT_EQ(r.excluded, c.excluded);
        EXPECT_EQ(r.cleaned, c.cleaned);
        EXPECT_EQ(tet_boundary(L.mesh, r.region, tet_adjacency(L.mesh)).empty(), c.region == 0);
    }
}

TEST(RegionTets, CleaningJoinsAnEnclosedTetAndDropsALooseOne) {
    // One tet of label 3 inside a block of label 2 joins; a lone tet of
    // label 2 in label 0 leaves; both in the first pass.
    auto L = make_lattice(5, 3, 3, [](int i, int j, int k, int p) {
        if (i == 1 && j == 1 && k == 1 && p == 2) return 3;
        if (i == 4 && j == 1 && k == 1 && p == 0) return 2;
        return i < 3 ? 2 : 0;
    });
    const auto nbr = tet_adjacency(L.mesh);
    // The enclosed tet has four label-2 neighbours; the lone one none.
    for (size_t t = 0; t < L.mesh.tet_labels.size(); ++t) {
        if (L.mesh.tet_labels[t] == 3)
            for (int k = 0; k < 4; ++k) ASSERT_EQ(L.mesh.tet_labels[size_t(nbr[4 * t + size_t(k)])], 2);
    }
    const auto r = select(L.mesh, set_of({2}));
    EXPECT_EQ(count(r.region), 3 * 3 * 3 * 6u);
    EXPECT_EQ(r.cleaned, 2u);
    for (size_t t = 0; t < r.region.size(); ++t) EXPECT_EQ(r.region[t], L.cube_of(t)[0] < 3) << t;
}

TEST(RegionTets, WhiteStyleFloodSplitsByTetStepsToSeedAndExcluded) {
    // Slabs along x: seed label 1, set labels 2 and 4, excluded label 5.
    const std::vector<int32_t> slab_label = {1, 2, 4, 2, 4, 2, 2, 5};
    const auto L = make_lattice(8, 3, 3, [&](int i, int, int, int) { return slab_label[size_t(i)]; });
    const auto r = select(L.mesh, set_of({2, 4}, {5}, 1));
    // Reference: tet steps from label 1 and from label 5 over the face map.
    const size_t nt = L.mesh.tet_labels.size();
    std::vector<std::vector<int32_t>> adj(nt);
    for (const auto& [f, users] : infl_test::face_map(L.mesh))
        if (users.size() == 2) adj[size_t(users[0])].push_back(users[1]), adj[size_t(users[1])].push_back(users[0]);
    const auto steps_from = [&](int32_t label) {
        std::vector<int> d(nt, INT_MAX);
        std::deque<size_t> q;
        for (size_t t = 0; t < nt; ++t)
            if (L.mesh.tet_labels[t] == label) d[t] = 0, q.push_back(t);
        while (!q.empty()) {
            const size_t t = q.front();
            q.pop_front();
            for (int32_t u : adj[t])
                if (d[size_t(u)] == INT_MAX) d[size_t(u)] = d[t] + 1, q.push_back(size_t(u));
        }
        return d;
    };
    const auto ds = steps_from(1), de = steps_from(5);
    size_t kept = 0, dropped = 0, compared = 0;
    for (size_t t = 0; t < nt; ++t) {
        const int32_t l = L.mesh.tet_labels[t];
        if (l != 2 && l != 4) {
            EXPECT_EQ(r.region[t], 0);
            continue;
        }
        if (ds[t] == de[t]) continue;
        ++compared;
        EXPECT_EQ(r.region[t], ds[t] < de[t]) << t;
        (ds[t] < de[t] ? kept : dropped) += 1;
    }
    EXPECT_GT(compared, nt / 2);
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);
    const size_t set_tets = 54 * size_t(std::count_if(slab_label.begin(), slab_label.end(),
                                                        [](int32_t l) { return l == 2 || l == 4; }));
    EXPECT_EQ(r.cleaned, 0u);
    EXPECT_EQ(r.excluded, set_tets - count(r.region));
}

TEST(RegionTets, SidesSplitAtTheFittedMidline) {
    // Two halves of label 2, wider together than the 41-unit histogram,
    // with a gap of label 0 at x in [22, 23).
    const auto L = make_lattice(45, 3, 3, [](int i, int, int, int) { return i == 22 ? 0 : 2; });
    const auto left = select(L.mesh, set_of({2}, {}, -1, -1));
    const auto right = select(L.mesh, set_of({2}, {}, -1, +1));
    EXPECT_EQ(count(left.region), 22 * 9 * 6u);
    EXPECT_EQ(count(right.region), 22 * 9 * 6u);
    EXPECT_EQ(left.plane, right.plane);
    EXPECT_EQ(left.plane[0], 0.0);
    EXPECT_EQ(left.plane[1], 0.0);
    for (size_t t = 0; t < left.region.size(); ++t) {
        if (left.region[t]) EXPECT_LT(L.cube_of(t)[0], 22);
        if (right.region[t]) EXPECT_GT(L.cube_of(t)[0], 22);
    }
}

TEST(TetBoundary, ZeroVolumeTetIsOrientedAsNegative) {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};  // four nodes in one plane
    m.tets = {0, 1, 2, 3};
    m.tet_labels = {1};
    const auto faces = tet_boundary(m, {1}, {-1, -1, -1, -1});
    ASSERT_EQ(faces.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        const std::array<int32_t, 3> want{tn::kFaceOf[k][0], tn::kFaceOf[k][2], tn::kFaceOf[k][1]};
        EXPECT_EQ(faces[size_t(k)].node, want);
        auto key = want;
        std::sort(key.begin(), key.end());
        EXPECT_EQ(faces[size_t(k)].key, key);
    }
}

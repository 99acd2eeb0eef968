// Lattice seeding: levels and spacings, the HCP lattice, each lattice point
// claimed by exactly one voxel, interface and junction classification,
// junction-line seeds and corner nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "kernels/particle_host.h"
#include "particles/detail/seed_stages.h"
#include "seed_fixture.h"

namespace {

using namespace tn::particle_host;
using seed_test::Fixture;

TEST(SeedLevels, GradeToLevelTable)
{
    // The default 8 levels: first and last grade of each level.
    const int edges[8][2] = {{0, 18}, {19, 54}, {55, 91}, {92, 127}, {128, 163}, {164, 200}, {201, 236}, {237, 255}};
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(kor_seed_level(edges[l][0], 8), l) << "grade " << edges[l][0];
        EXPECT_EQ(kor_seed_level(edges[l][1], 8), l) << "grade " << edges[l][1];
    }
    EXPECT_EQ(kor_seed_level(255, 1), 0);
    EXPECT_EQ(kor_seed_level(200, 0), 0);

    EXPECT_FLOAT_EQ(kor_seed_spacing(0, 8, 0.5f, 4.0f), 0.5f);
    EXPECT_FLOAT_EQ(kor_seed_spacing(7, 8, 0.5f, 4.0f), 4.0f);
    EXPECT_NEAR(kor_seed_spacing(3, 8, 0.5f, 4.0f), 0.5f * std::pow(8.0f, 3.0f / 7.0f), 1e-5f);
    EXPECT_FLOAT_EQ(kor_seed_spacing(5, 1, 0.5f, 4.0f), 0.5f);
    EXPECT_FLOAT_EQ(kor_seed_spacing(4, 8, 2.0f, 2.0f), 2.0f);
}

TEST(SeedLattice, HcpPointsShiftOddRowsAndLayers)
{
    const float s = 2.0f, dy = s * 0.8660254f, dz = s * 0.8164966f;
    struct Case {
        int i, j, k;
        float x, y, z;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {1, 0, 0, 2, 0, 0},
        {0, 1, 0, 1, dy, 0},
        {0, 0, 1, 1, dy / 3, dz},
        {0, 1, 1, 2, dy + dy / 3, dz},
        {-1, -1, -1, -2 + 1 + 1, -dy + dy / 3, -dz},
    };
    for (const Case& c : cases) {
        float p[3];
        kor_hcp_point(s, c.i, c.j, c.k, p);
        EXPECT_FLOAT_EQ(p[0], c.x) << c.i << "," << c.j << "," << c.k;
        EXPECT_FLOAT_EQ(p[1], c.y);
        EXPECT_FLOAT_EQ(p[2], c.z);
    }
}

// Integer lattice coordinates of a position of the lattice of spacing s.
std::tuple<long, long, long> lattice_index(const float* p, float s)
{
    const float dy = s * 0.8660254f, dz = s * 0.8164966f;
    const long k = std::lround(p[2] / dz);
    const long j = std::lround((p[1] - ((k & 1) ? dy / 3 : 0.0f)) / dy);
    const float ox = ((j & 1) ? s / 2 : 0.0f) + ((k & 1) ? s / 2 : 0.0f);
    return {std::lround((p[0] - ox) / s), j, k};
}

TEST(SeedLattice, EveryPointOfTheVolumeIsClaimedOnce)
{
    // Anisotropic voxels and a spacing unrelated to them; voxel trapping keeps
    // every point of a non-zero voxel, so the claimed set must be exactly the
    // lattice points inside the volume's box.
    Fixture fx(9, 7, 6, [](int, int, int) { return 1; }, 0.9, 1.1, 1.3);
    const float s = 0.77f;
    fx.uniform_size(s);
    // the voxels' points before classification moves any of them
    const tn::Grid& g = fx.grid;
    tn::Nodes nodes;
    for (int k = 0; k < g.dims.nz; ++k)
        for (int j = 0; j < g.dims.ny; ++j)
            for (int i = 0; i < g.dims.nx; ++i) {
                const size_t at = nodes.lab.size();
                const int c = kor_seed_voxel(KOR_GRID_FIELD(g), g.grade.data(), 8, g.hmin, g.hmax, 1, i, j, k, 0,
                                             nullptr, nullptr, 0);
                nodes.P.resize(3 * (at + c));
                nodes.lab.resize(at + c);
                EXPECT_EQ(kor_seed_voxel(KOR_GRID_FIELD(g), g.grade.data(), 8, g.hmin, g.hmax, 1, i, j, k, 1,
                                         nodes.P.data(), nodes.lab.data(), at),
                          c);
            }

    std::set<std::tuple<long, long, long>> claimed;
    for (size_t n = 0; n < nodes.lab.size(); ++n) {
        EXPECT_EQ(nodes.lab[n], 1);
        EXPECT_TRUE(claimed.insert(lattice_index(&nodes.P[3 * n], s)).second) << "claimed twice: node " << n;
    }
    // brute force over a wide index range; points within 1e-4 mm of the box
    // are left out on both sides of the comparison
    const tn::KorDims d = fx.grid.dims;
    const float lo[3] = {-0.5f * d.vx, -0.5f * d.vy, -0.5f * d.vz};
    const float hi[3] = {(d.nx - 0.5f) * d.vx, (d.ny - 0.5f) * d.vy, (d.nz - 0.5f) * d.vz};
    auto near_box = [&](const float* p) {
        for (int a = 0; a < 3; ++a)
            if (std::fabs(p[a] - lo[a]) < 1e-4f || std::fabs(p[a] - hi[a]) < 1e-4f) return true;
        return false;
    };
    size_t expected = 0;
    for (int k = -3; k < 20; ++k)
        for (int j = -3; j < 20; ++j)
            for (int i = -3; i < 20; ++i) {
                float p[3];
                kor_hcp_point(s, i, j, k, p);
                if (near_box(p)) continue;
                bool inside = true;
                for (int a = 0; a < 3; ++a) inside = inside && p[a] > lo[a] && p[a] < hi[a];
                if (!inside) continue;
                ++expected;
                EXPECT_EQ(claimed.count({i, j, k}), 1u) << "missed " << i << "," << j << "," << k;
            }
    size_t claimed_off_box = 0;
    for (size_t n = 0; n < nodes.lab.size(); ++n) claimed_off_box += near_box(&nodes.P[3 * n]);
    EXPECT_EQ(claimed.size() - claimed_off_box, expected);
    EXPECT_GT(expected, 500u);
}

TEST(SeedLattice, EmptyVolumeSeedsNothing)
{
    Fixture fx(6, 6, 6, [](int i, int, int) { return i == 0 ? 0 : 0; });
    tn::Nodes nodes;
    seed_test::add(nodes, 1, 1, 1, 1, 0);
    tn::seed_cpu(fx.grid, tn::RelaxParams{}, nodes);
    EXPECT_TRUE(nodes.lab.empty());
    EXPECT_TRUE(seed_test::consistent(nodes));
}

TEST(SeedLattice, VoxelModeKeepsPointsTheSmoothFieldsGiveToTheExterior)
{
    // one voxel of label 3 in the exterior, smoothed without the thin-layer
    // field: its membership stays far below the exterior's, so only voxel
    // trapping seeds it
    tn::GridParams gp;
    gp.sigma_thin = 0;
    Fixture fx(
        8, 8, 8, [](int i, int j, int k) { return i == 4 && j == 4 && k == 4 ? 3 : 0; }, 1, 1, 1, gp);
    fx.uniform_size(0.3f);
    tn::RelaxParams rp;
    rp.jseed = 0;
    tn::Nodes smooth;
    tn::seed_cpu(fx.grid, rp, smooth);
    EXPECT_TRUE(smooth.lab.empty());
    rp.voxmode = true;
    tn::Nodes vox;
    tn::seed_detail::seed_lattice(fx.grid, rp, vox);
    ASSERT_GT(vox.lab.size(), 20u);
    for (size_t m = 0; m < vox.lab.size(); ++m) {
        EXPECT_EQ(vox.lab[m], 3);
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(vox.P[3 * m + a], 3.5f - 0.3f) << m;  // classification may move a node by 0.6 h
            EXPECT_LE(vox.P[3 * m + a], 4.5f + 0.3f) << m;
        }
    }
}

TEST(SeedClassify, TwoHalvesProjectTheLowerLabelOntoTheInterface)
{
    // labels 2 | 5 split at x = 7.5 voxels; grid edges are against exterior
    const int n = 16;
    Fixture fx(n, n, n, [](int i, int, int) { return i < 8 ? 2 : 5; });
    tn::RelaxParams rp;
    rp.jseed = 0;
    rp.corners = false;
    tn::Nodes nodes;
    tn::seed_cpu(fx.grid, rp, nodes);
    ASSERT_TRUE(seed_test::consistent(nodes));
    size_t on_25 = 0;
    for (size_t m = 0; m < nodes.lab.size(); ++m) {
        const float* p = &nodes.P[3 * m];
        ASSERT_NE(nodes.lab[m], 0);
        ASSERT_LE(nodes.typ[m], 2);
        if (nodes.typ[m] == 0) {
            EXPECT_EQ(nodes.part[2 * m], 0xFFFF);
            EXPECT_EQ(nodes.part[2 * m + 1], 0xFFFF);
        }
        EXPECT_EQ(nodes.part3[m], 0xFFFF);
        // label 5's nodes are never projected onto 2|5
        EXPECT_FALSE(nodes.lab[m] == 5 && nodes.typ[m] != 0 && nodes.part[2 * m] == 2) << m;
        if (nodes.typ[m] == 1 && nodes.lab[m] == 2 && nodes.part[2 * m] == 5) {
            ++on_25;
            // away from the grid's faces the interface is the plane x = 7.5
            if (p[1] > 3 && p[1] < n - 4 && p[2] > 3 && p[2] < n - 4) {
                EXPECT_NEAR(p[0], 7.5f, 0.05f) << m;
            }
        }
        // interface nodes against the exterior belong to both labels
        if (nodes.typ[m] == 1 && nodes.part[2 * m] == 0) {
            EXPECT_TRUE(nodes.lab[m] == 2 || nodes.lab[m] == 5);
        }
    }
    EXPECT_GT(on_25, 20u);
}

// Three labels meeting along the z line x = y = 7.5: 1 for x < 8, else 2
// for y < 8, else 3.
int three_blocks(int i, int j, int) { return i < 8 ? 1 : (j < 8 ? 2 : 3); }

TEST(SeedJunctions, ThreeBlocksGiveSeedsOnTheJunctionLine)
{
    Fixture fx(16, 16, 16, three_blocks);
    tn::RelaxParams rp;
    rp.verbose = true;
    tn::Nodes lattice;
    tn::seed_detail::seed_lattice(fx.grid, rp, lattice);
    tn::Nodes nodes = lattice;
    testing::internal::CaptureStderr();
    tn::seed_detail::seed_junctions(fx.grid, rp, nodes);
    const std::string line = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(seed_test::consistent(nodes));

    size_t cands = 0, seeds = 0;
    int dropped = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[seed]  junction lines: %zu candidates -> %zu seeds, %d lattice nodes dropped\n",
                          &cands, &seeds, &dropped),
              3)
        << line;
    ASSERT_GT(seeds, 0u);
    EXPECT_GE(cands, seeds);
    const size_t kept = nodes.lab.size() - seeds;
    EXPECT_EQ((int)(lattice.lab.size() - kept), dropped);

    size_t inner = 0;
    for (size_t s = kept; s < nodes.lab.size(); ++s) {
        ASSERT_EQ(nodes.typ[s], 2);
        std::set<int> labs = {nodes.lab[s], nodes.part[2 * s], nodes.part[2 * s + 1]};
        ASSERT_EQ(labs.size(), 3u);
        EXPECT_NE(nodes.lab[s], 0);
        if (labs == std::set<int>{1, 2, 3}) {
            // on the smoothed triple line: the three memberships agree; by
            // symmetry it lies at y = 7.5, shifted from the voxel corner
            // into the two smaller regions
            ++inner;
            const float* p = &nodes.P[3 * s];
            const float f1 = kor_phi_f(KOR_GRID_FIELD(fx.grid), 1, p[0], p[1], p[2]);
            EXPECT_NEAR(kor_phi_f(KOR_GRID_FIELD(fx.grid), 2, p[0], p[1], p[2]), f1, 2e-3f);
            EXPECT_NEAR(kor_phi_f(KOR_GRID_FIELD(fx.grid), 3, p[0], p[1], p[2]), f1, 2e-3f);
            EXPECT_NEAR(p[1], 7.5f, 0.05f);
            EXPECT_GT(p[0], 7.5f);
            EXPECT_LT(p[0], 8.5f);
        }
        // no kept lattice node closer than 0.4 h to a seed
        for (size_t m = 0; m < kept; ++m) {
            const float* p = &nodes.P[3 * m];
            const int i = std::clamp((int)std::floor(p[0] + 0.5f), 0, 15), j = std::clamp((int)std::floor(p[1] + 0.5f), 0, 15),
                      k = std::clamp((int)std::floor(p[2] + 0.5f), 0, 15);
            const float hm = fx.grid.hvox[i + 16 * (j + 16 * k)];
            EXPECT_GE(seed_test::dist(nodes, m, &nodes.P[3 * s]), 0.4f * hm - 1e-6f);
        }
    }
    EXPECT_GT(inner, 2u);

    // jseed 0 leaves the node set alone
    tn::Nodes off = lattice;
    rp.jseed = 0;
    rp.corners = false;
    tn::seed_cpu(fx.grid, rp, off);
    EXPECT_EQ(off.lab, lattice.lab);
    EXPECT_EQ(off.P, lattice.P);
}

// Corner nodes against a brute-force count of the clusters of grid vertices
// where four or more labels meet (26-adjacent vertices form a cluster).
size_t clusters(const tn::Grid& g)
{
    const tn::KorDims d = g.dims;
    const unsigned short* L = g.vol->labels.data();
    std::map<std::tuple<int, int, int>, int> four;
    for (int k = -1; k < d.nz; ++k)
        for (int j = -1; j < d.ny; ++j)
            for (int i = -1; i < d.nx; ++i) {
                int labs[8];
                if (kor_vertex_nlab(L, d.nx, d.ny, d.nz, i, j, k, labs) >= 4) four[{i, j, k}] = -1;
            }
    size_t c = 0;
    for (auto& [v, id] : four) {
        if (id >= 0) continue;
        std::vector<std::tuple<int, int, int>> stack = {v};
        id = (int)c;
        while (!stack.empty()) {
            auto [i, j, k] = stack.back();
            stack.pop_back();
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        auto it = four.find({i + dx, j + dy, k + dz});
                        if (it != four.end() && it->second < 0) {
                            it->second = (int)c;
                            stack.push_back(it->first);
                        }
                    }
        }
        ++c;
    }
    return c;
}

struct CornerCase {
    const char* name;
    int (*label)(int, int, int);
    bool inner;     // one corner of exactly the labels 1..4, near (x, y, z)
    float x, y, z;
};

class SeedCorners : public ::testing::TestWithParam<CornerCase> {};

TEST_P(SeedCorners, OneCornerPerCluster)
{
    const CornerCase& c = GetParam();
    Fixture fx(12, 12, 12, c.label);
    tn::RelaxParams rp;
    rp.jseed = 0;
    tn::Nodes nodes;
    tn::seed_cpu(fx.grid, rp, nodes);
    ASSERT_TRUE(seed_test::consistent(nodes));
    size_t corners = 0, inner = 0;
    for (size_t m = 0; m < nodes.lab.size(); ++m) {
        if (nodes.typ[m] != 3) {
            EXPECT_EQ(nodes.part3[m], 0xFFFF);
            continue;
        }
        ++corners;
        std::set<int> labs = {nodes.lab[m], nodes.part[2 * m], nodes.part[2 * m + 1], nodes.part3[m]};
        EXPECT_EQ(labs.size(), 4u);
        EXPECT_NE(nodes.lab[m], 0);
        if (labs == std::set<int>{1, 2, 3, 4}) {
            ++inner;
            const float* p = &nodes.P[3 * m];
            EXPECT_LE(std::hypot(p[0] - c.x, p[1] - c.y, p[2] - c.z), 0.5f + 1e-4f);
        }
    }
    if (c.inner) {
        EXPECT_EQ(inner, 1u);
    }
    EXPECT_GT(corners, 0u);
    EXPECT_EQ(corners, clusters(fx.grid));

    rp.corners = false;
    tn::seed_cpu(fx.grid, rp, nodes);
    EXPECT_EQ(std::count(nodes.typ.begin(), nodes.typ.end(), 3), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SeedCorners,
    ::testing::Values(
        // a single vertex: label 1 below z = 5.5, above it 2 | 3 | 4 around a T
        CornerCase{"vertex", [](int i, int j, int k) { return k < 6 ? 1 : (j < 6 ? 2 : (i < 6 ? 3 : 4)); }, true, 5.5f, 5.5f,
                   5.5f},
        // four quadrants whose split in x moves with z: a diagonal staircase
        CornerCase{"staircase", [](int i, int j, int k) { return 1 + (i - k / 2 >= 4 ? 1 : 0) + (j >= 6 ? 2 : 0); },
                   false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeedMorton, SameNodesInCurveOrder)
{
    Fixture fx(12, 12, 12, three_blocks);
    tn::Nodes plain;
    tn::seed_cpu(fx.grid, tn::RelaxParams{}, plain);
    tn::RelaxParams morton;
    morton.morton = true;
    tn::Nodes sorted;
    tn::seed_cpu(fx.grid, morton, sorted);
    ASSERT_EQ(sorted.lab.size(), plain.lab.size());
    ASSERT_TRUE(seed_test::consistent(sorted));
    auto records = [](const tn::Nodes& n) {
        std::multiset<std::tuple<float, float, float, int, int, int, int, int>> r;
        for (size_t m = 0; m < n.lab.size(); ++m)
            r.insert({n.P[3 * m], n.P[3 * m + 1], n.P[3 * m + 2], n.lab[m], n.typ[m], n.part[2 * m],
                      n.part[2 * m + 1], n.part3[m]});
        return r;
    };
    EXPECT_EQ(records(sorted), records(plain));
    EXPECT_NE(sorted.P, plain.P);
    // keys never decrease along the new order
    auto key = [&](size_t m) {
        uint64_t k = 0;
        for (int a = 0; a < 3; ++a) {
            const uint64_t q = (uint64_t)std::max(0.0f, 2.0f * sorted.P[3 * m + a] / 1.0f + 2.0f) & 0x1FFFFF;
            for (int b = 0; b < 21; ++b) k |= ((q >> b) & 1u) << (3 * b + a);
        }
        return k;
    };
    for (size_t m = 1; m < sorted.lab.size(); ++m) ASSERT_LE(key(m - 1), key(m)) << m;
}

}  // namespace

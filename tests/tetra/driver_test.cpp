// The tessellation driver on the relaxed nodes of a crop of JHU: what it
// hands on (tets in node order, figures of its stages) against the stages
// run one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/detail/node_cleanup.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_repair.h"

namespace {

using tess_test::jhu_crop;

TEST(Driver, RepairZeroFeedsTheFirstPassToTheDeviation) {
    const auto s = jhu_crop();
    if (!s) GTEST_SKIP() << "sample volume not on this machine";
    tn::Nodes nodes = s->nodes;
    tn::TetOut out;
    tn::TetStats stats;
    stats.odt_ms = 4.5;  // a field of a stage that does not run keeps its value
    tn::tessellate(s->grid, nodes, false, 0, out, stats, 0, false, 0.0, false, nullptr);
    EXPECT_EQ(stats.repair_rounds, 0);
    EXPECT_EQ(stats.repairs, 0u);
    EXPECT_EQ(stats.odt_ms, 4.5);
    EXPECT_TRUE(stats.canonical);

    // The same by hand: clean-up, one pass, the deviation of its lists.
    tn::Nodes hand = s->nodes;
    const uint64_t presnapped = tn::presnap_interior(s->grid, hand);
    const uint64_t coincident = tn::remove_coincident(hand) + tn::merge_close_nodes(s->grid, hand);
    EXPECT_EQ(stats.presnapped, presnapped);
    EXPECT_EQ(stats.coincident, coincident);
    EXPECT_EQ(nodes.P, hand.P);
    tess_test::PassResult r;
    tn::tessellate_once(s->grid, hand, false, r.out, r.stats, r.mesh, true, r.face_fixes, r.edge_fixes, r.span_tets,
                        r.cache, -1, false, nullptr);
    tn::TetStats dev;
    tn::deviation_metrics(s->grid, hand, r.face_fixes, r.span_tets, dev);
    EXPECT_EQ(stats.face_dist, dev.face_dist);
    EXPECT_EQ(stats.span_dist, dev.span_dist);
    EXPECT_EQ(stats.bad_faces, r.stats.bad_faces);
    EXPECT_EQ(out.P, nodes.P);

    // The fresh pass is canonical already: the tets come in its order.
    EXPECT_EQ(out.tets, r.out.tets);
    EXPECT_EQ(out.labels, r.out.labels);

    // Quality figures recomputed from the tets.
    double min_dihedral = 180, volume = 0;
    uint64_t slivers10 = 0;
    for (size_t t = 0; t < out.labels.size(); ++t) {
        double p[4][3];
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) p[k][a] = out.P[3 * size_t(out.tets[4 * t + k]) + a];
        const double* c[4] = {p[0], p[1], p[2], p[3]};
        double d, j, v;
        tn::tet_quality(c, d, j, v);
        min_dihedral = std::min(min_dihedral, d);
        volume += v;
        slivers10 += d < 10;
    }
    EXPECT_EQ(stats.min_dihedral, min_dihedral);
    EXPECT_NEAR(stats.volume, volume, 1e-6 * volume);
    EXPECT_EQ(stats.slivers10, slivers10);
    ASSERT_EQ(stats.label_volume.size(), size_t(s->grid.nlab));
    size_t voxels1 = size_t(std::count(s->vol.labels.begin(), s->vol.labels.end(), uint16_t(1)));
    EXPECT_DOUBLE_EQ(stats.label_volume[1], double(voxels1) * 8.0);  // 2 mm voxels
}

TEST(Driver, RepairRoundsKeepTheNodeHashAndOrderTheTets) {
    const auto s = jhu_crop();
    if (!s) GTEST_SKIP() << "sample volume not on this machine";
    tn::Nodes nodes = s->nodes;
    const size_t before = nodes.lab.size();
    tn::TetOut out;
    tn::TetStats stats;
    tn::tessellate(s->grid, nodes, false, 6, out, stats, 0, false, 0.0, false, nullptr);
    EXPECT_GT(stats.repair_rounds, 1);
    EXPECT_GT(stats.repairs, 0u);
    EXPECT_GT(nodes.lab.size(), before - stats.coincident);
    EXPECT_EQ(out.P, nodes.P);
    EXPECT_TRUE(stats.canonical);
    // Tets in order of their smallest node.
    int32_t last = -1;
    for (size_t t = 0; t < out.labels.size(); ++t) {
        const int32_t m = *std::min_element(&out.tets[4 * t], &out.tets[4 * t + 4]);
        ASSERT_GE(m, last);
        last = m;
    }
    for (int32_t l : out.labels) ASSERT_GT(l, 0);
}

TEST(Driver, NoTetsGiveTheEmptyFigures) {
    const auto s = jhu_crop();
    if (!s) GTEST_SKIP() << "sample volume not on this machine";
    tn::Nodes nodes;  // interface nodes of the exterior, far outside the grid
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<float> u(500.0f, 520.0f);
    for (int i = 0; i < 100; ++i) {
        nodes.P.insert(nodes.P.end(), {u(rng), u(rng), u(rng)});
        nodes.lab.push_back(1);
        nodes.typ.push_back(1);
        nodes.part.insert(nodes.part.end(), {0, 0xFFFF});
    }
    tn::TetOut out;
    tn::TetStats stats;
    tn::tessellate(s->grid, nodes, false, 6, out, stats, 0, false, 0.0, false, nullptr);
    EXPECT_TRUE(out.tets.empty());
    EXPECT_EQ(stats.min_dihedral, 180.0);
    EXPECT_EQ(stats.slivers10, 0u);
    EXPECT_EQ(stats.volume, 0.0);
    EXPECT_EQ(stats.jl_min, 0.0);
}

}  // namespace

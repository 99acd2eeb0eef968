// Interior smoothing on the tets of a real pass (relaxed nodes of a crop of
// JHU): which nodes move, that no two of them share a tet, and that every
// committed move raises its node's worst dihedral angle (measured here by
// the angle between the two faces at each edge) without turning a tet over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "block_mesh.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/kor_finishing.h"

namespace {

using tess_test::worst_angle;

TEST(InteriorSmooth, MovesRaiseTheWorstAngleOfIndependentInteriorNodes) {
    const auto s = tess_test::jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    tn::Nodes nodes = s->nodes;
    const std::vector<float> before = nodes.P;
    const size_t n = nodes.lab.size();
    std::vector<std::vector<uint32_t>> tets_of(n);
    for (size_t t = 0; t < r.out.labels.size(); ++t)
        for (int k = 0; k < 4; ++k) tets_of[size_t(r.out.tets[4 * t + size_t(k)])].push_back(uint32_t(t));

    const int64_t moves = tn::smooth_interior(s->grid, nodes, r.out, 1);
    EXPECT_EQ(r.out.P, nodes.P);
    std::vector<uint8_t> moved(n, 0);
    int64_t counted = 0;
    for (size_t i = 0; i < n; ++i) {
        moved[i] = !std::equal(&nodes.P[3 * i], &nodes.P[3 * i + 3], &before[3 * i]);
        counted += moved[i];
    }
    EXPECT_EQ(counted, moves);
    EXPECT_GT(moves, 100);  // the crop has slivers to mend
    for (size_t i = 0; i < n; ++i) {
        if (!moved[i]) continue;
        ASSERT_EQ(nodes.typ[i], 0) << "node " << i << " is not interior";
        double worst_before = 180, worst_after = 180;
        for (uint32_t t : tets_of[i]) {
            for (int k = 0; k < 4; ++k) {
                const size_t v = size_t(r.out.tets[4 * size_t(t) + size_t(k)]);
                ASSERT_TRUE(v == i || !moved[v]) << "nodes " << i << " and " << v << " share tet " << t;
            }
            worst_before = std::min(worst_before, worst_angle(before, r.out.tets, t));
            worst_after = std::min(worst_after, worst_angle(nodes.P, r.out.tets, t));
            EXPECT_GT(tess_test::tet_det(nodes.P, r.out.tets, t) * tess_test::tet_det(before, r.out.tets, t), 0)
                << "tet " << t << " turned over";
        }
        EXPECT_GT(worst_after, worst_before) << "node " << i;
    }

    // More passes move more; a pass that moves nothing ends the call.
    tn::Nodes again = s->nodes;
    tess_test::PassResult r5 = tess_test::fresh_pass(*s, false);
    EXPECT_GT(tn::smooth_interior(s->grid, again, r5.out, 5), moves);
}

TEST(InteriorSmooth, FlaggedNodesOnlyInEveryPassWhenAsked) {
    const auto s = tess_test::jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    const size_t n = s->nodes.lab.size();
    std::vector<uint8_t> even(n, 0);
    for (size_t i = 0; i < n; i += 2) even[i] = 1;
    struct Case {
        const char* name;
        bool throughout;
        bool odd_may_move;  // later passes look at the neighbours of moved nodes
    };
    for (const Case& c : {Case{"first pass only", false, true}, Case{"every pass", true, false}}) {
        tn::Nodes nodes = s->nodes;
        tn::TetOut out = r.out;
        const int64_t moves = tn::smooth_interior(s->grid, nodes, out, 6, &even, c.throughout);
        EXPECT_GT(moves, 100) << c.name;
        size_t odd_moved = 0, even_moved = 0;
        for (size_t i = 0; i < n; ++i) {
            const bool moved = !std::equal(&nodes.P[3 * i], &nodes.P[3 * i + 3], &s->nodes.P[3 * i]);
            (i % 2 ? odd_moved : even_moved) += moved;
        }
        EXPECT_GT(even_moved, 0u) << c.name;
        EXPECT_EQ(odd_moved > 0, c.odd_may_move) << c.name << ": " << odd_moved << " odd nodes moved";
    }
}

TEST(InteriorSmooth, ZeroPassesMoveNothing) {
    const auto s = tess_test::jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    tn::Nodes nodes = s->nodes;
    r.out.P.clear();
    EXPECT_EQ(tn::smooth_interior(s->grid, nodes, r.out, 0), 0);
    EXPECT_EQ(nodes.P, s->nodes.P);
    EXPECT_EQ(r.out.P, nodes.P);
}

}  // namespace

// Surface smoothing on blocks of unit cubes: the formulas of the methods on
// a single free node, what stays fixed (box faces, corners of the junction
// network), junction nodes moving along their curve, the undoing of moves
// that turn a tet or a face over, and step sizes that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "block_mesh.h"
#include "tetra/detail/undo_moves.h"
#include "tetra/kor_finishing.h"

namespace {

using tess_test::block_mesh;
using tess_test::BlockMesh;

// Nodes x 0..4, y and z 0..2: the interface x = 2 between labels 1 and 2
// has one node off the bounding box, (2, 1, 1), moved to x = 1.8.
BlockMesh one_free_node() {
    BlockMesh b = block_mesh(5, 3, 3, [](double x, double, double) { return x < 2 ? 1 : 2; });
    b.at(2, 1, 1)[0] = 1.8f;
    b.mesh.P = b.nodes.P;
    return b;
}

struct SmoothOutcome {
    uint64_t moves = 0, surface_nodes = 0, undone = 0;
};

SmoothOutcome smooth(BlockMesh& b, const std::string& method, double alpha, double beta, bool check_tets, int passes = 1) {
    tn::SurfSmoothParams p;
    p.passes = passes;
    p.method = method;
    p.alpha = alpha;
    p.beta = beta;
    SmoothOutcome r;
    r.moves = tn::smooth_surfaces(b.nodes, b.mesh, p, check_tets, r.surface_nodes, r.undone);
    return r;
}

TEST(SurfaceSmooth, OneFreeNodeFollowsTheMethodFormulas) {
    const double x0 = double(1.8f);  // the neighbours' mean is (2, 1, 1)
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        const char* method;
        double alpha, beta;
        bool check_tets;
        double x;  // expected x of the free node
        uint64_t moves;
        bool undone;
    } cases[] = {
        {"laplacian", "laplacian", 0.5, 0.5, true, 0.5 * 2 + 0.5 * x0, 1, false},
        {"lowpass: 0.5 then -0.51", "lowpass", 0.5, 0.5, true,
         -0.51 * 2 + 1.51 * (0.5 * 2 + 0.5 * x0), 2, false},
        {"HC alpha = beta = 1 keeps the start", "laplacianhc", 1, 1, true, x0, 0, false},
        // b = q - (0.5 init + 0.5 old) = (0.1, 0, 0); new = q - (0.5 b + 0.5 0)
        {"HC one pass", "laplacianhc", 0.5, 0.5, true, 2 - 0.5 * (2 - x0), 1, false},
        // a step of 6.5 carries the node past the layer x = 3: its tets of
        // label 2 turn over, its surface faces do not
        {"overshoot undone by the tet test", "laplacian", 6.5, 0.5, true, x0, 0, true},
        {"overshoot kept without the tet test", "laplacian", 6.5, 0.5, false, 6.5 * 2 + (1 - 6.5) * x0, 1, false},
        {"NaN alpha, plain", "laplacian", nan, 0.5, true, x0, 0, true},
        {"NaN alpha, lowpass, faces only", "lowpass", nan, 0.5, false, x0, 0, true},
        {"NaN alpha, HC", "laplacianhc", nan, 0.5, true, x0, 0, true},
        {"NaN beta, HC", "laplacianhc", 0.5, nan, false, x0, 0, true},
        {"infinite alpha", "laplacian", inf, 0.5, true, x0, 0, true},
    };
    for (const auto& c : cases) {
        BlockMesh b = one_free_node();
        const std::vector<float> before = b.nodes.P;
        const SmoothOutcome r = smooth(b, c.method, c.alpha, c.beta, c.check_tets);
        EXPECT_EQ(r.surface_nodes, 1u) << c.name;
        EXPECT_EQ(r.moves, c.moves) << c.name;
        EXPECT_EQ(r.undone > 0, c.undone) << c.name;
        const float* p = b.at(2, 1, 1);
        EXPECT_EQ(p[0], float(c.x)) << c.name;
        EXPECT_EQ(p[1], 1.0f) << c.name;
        EXPECT_EQ(p[2], 1.0f) << c.name;
        for (size_t k = 0; k < before.size(); ++k)
            if (k / 3 != b.id(2, 1, 1)) ASSERT_EQ(b.nodes.P[k], before[k]) << c.name << ": node " << k / 3;
        EXPECT_EQ(b.mesh.P, b.nodes.P) << c.name;
    }
}

TEST(SurfaceSmooth, NothingToDoChangesNothing) {
    for (int passes : {0, -1}) {
        BlockMesh b = one_free_node();
        b.mesh.P.clear();  // not even the mesh's positions are written
        const SmoothOutcome r = smooth(b, "laplacian", 0.5, 0.5, true, passes);
        EXPECT_EQ(r.moves + r.surface_nodes + r.undone, 0u);
        EXPECT_TRUE(b.mesh.P.empty());
    }
    BlockMesh empty = one_free_node();
    empty.mesh.tets.clear();
    empty.mesh.labels.clear();
    const std::vector<float> before = empty.nodes.P;
    const SmoothOutcome r = smooth(empty, "laplacian", 0.5, 0.5, true);
    EXPECT_EQ(r.moves + r.surface_nodes + r.undone, 0u);
    EXPECT_EQ(empty.nodes.P, before);
}

// A wavy interface x = 3 in a 7 x 7 x 7 block: the interface nodes move,
// the box faces stay flat and nodes off the surfaces stay where they are.
TEST(SurfaceSmooth, BoxFacesStayFlatAndTheInterfaceFlattens) {
    BlockMesh b = block_mesh(7, 7, 7, [](double x, double, double) { return x < 3 ? 1 : 2; });
    for (int k = 1; k < 6; ++k)
        for (int j = 1; j < 6; ++j) b.at(3, j, k)[0] = (j + k) % 2 ? 3.25f : 2.75f;
    b.mesh.P = b.nodes.P;
    const std::vector<float> before = b.nodes.P;
    auto waviness = [&] {
        double s = 0;
        for (int k = 1; k < 6; ++k)
            for (int j = 1; j < 6; ++j) s += std::fabs(b.at(3, j, k)[0] - 3.0);
        return s;
    };
    const double wavy = waviness();
    const SmoothOutcome r = smooth(b, "laplacianhc", 0.5, 0.5, true, 5);
    EXPECT_EQ(r.surface_nodes, 25u);
    EXPECT_GT(r.moves, 0u);
    EXPECT_LT(waviness(), 0.5 * wavy);
    for (int k = 0; k < 7; ++k)
        for (int j = 0; j < 7; ++j)
            for (int i = 0; i < 7; ++i) {
                const bool on_box = i == 0 || j == 0 || k == 0 || i == 6 || j == 6 || k == 6;
                if (!on_box && i == 3) continue;
                const size_t v = b.id(i, j, k);
                for (int a = 0; a < 3; ++a) ASSERT_EQ(b.nodes.P[3 * v + size_t(a)], before[3 * v + size_t(a)]) << i << j << k;
            }
    for (size_t t = 0; t < b.mesh.labels.size(); ++t)
        EXPECT_GT(tess_test::tet_det(b.nodes.P, b.mesh.tets, t) * tess_test::tet_det(before, b.mesh.tets, t), 0) << t;
}

TEST(SurfaceSmooth, JunctionNodesMoveAlongTheirCurveAndCornersStay) {
    // Four labels meet along x = y = 3: node (3, 3, 3) has the two junction
    // neighbours (3, 3, 2) and (3, 3, 4).
    BlockMesh line = block_mesh(7, 7, 7, [](double x, double y, double) { return 1 + (x > 3) + 2 * (y > 3); });
    float* p = line.at(3, 3, 3);
    const float start[3] = {3.2f, 2.9f, 3.15f};
    std::copy_n(start, 3, p);
    line.mesh.P = line.nodes.P;
    smooth(line, "laplacian", 0.5, 0.5, true);
    const double mean[3] = {3, 3, 3};
    for (int a = 0; a < 3; ++a) EXPECT_EQ(p[a], float(0.5 * mean[a] + 0.5 * double(start[a]))) << a;

    // Eight labels (octants): six junction edges leave (3, 3, 3), a corner.
    BlockMesh corner = block_mesh(7, 7, 7, [](double x, double y, double z) {
        return 1 + (x > 3) + 2 * (y > 3) + 4 * (z > 3);
    });
    std::copy_n(start, 3, corner.at(3, 3, 3));
    corner.mesh.P = corner.nodes.P;
    const SmoothOutcome r = smooth(corner, "laplacian", 0.5, 0.5, true);
    EXPECT_GT(r.moves, 0u);  // its neighbours on the junction lines do move
    for (int a = 0; a < 3; ++a) EXPECT_EQ(corner.at(3, 3, 3)[a], start[a]) << a;
}

// A chain of nodes where node i is bad while node i - 1 sits still and i
// has moved; node 0 is bad outright. Every round undoes one more node, far
// past eight rounds, until none is left bad.
TEST(SurfaceSmooth, StepCheckGoesOnUntilNoMovedNodeIsBad) {
    const size_t n = 12;
    std::vector<uint8_t> fixed(n, 0);
    std::vector<double> old(3 * n, 0.0), next(3 * n, 1.0);
    auto bad = [&](const std::vector<double>& x, size_t i) {
        return i == 0 || !tn::tess::moved_between(x, old, i - 1);
    };
    EXPECT_EQ(tn::tess::undo_bad_moves(fixed, next, old, bad), n);
    EXPECT_EQ(next, old);

    // Fixed nodes are never looked at and nodes that did not move are not
    // bad: the fixed node 5 keeps its move and stops the chain, node 8 did
    // not move and starts a new one (9, 10, 11).
    fixed[5] = 1;
    next.assign(3 * n, 1.0);
    std::fill(next.begin() + 3 * 8, next.begin() + 3 * 9, 0.0);
    EXPECT_EQ(tn::tess::undo_bad_moves(fixed, next, old, bad), 5u + 3u);
    for (size_t i : {5, 6, 7}) EXPECT_EQ(next[3 * i], 1.0) << i;
}

}  // namespace

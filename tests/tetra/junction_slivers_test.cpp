// Moves of junction and corner nodes at slivers. The constructed cases: a
// 20 mm cube of four labels (1 | 2 below z = 9.5, split at x = 9.5; 3 | 4
// above, split at y = 9.5) meshed by a block of unit cubes placed so that
// one node sits on the point where the four labels meet; one node of the
// block is pushed off its place until a tet of its star is a sliver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "block_mesh.h"
#include "dimple_mesh.h"
#include "kernels/tetra_host.h"
#include "pool/parallel_for.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/voxel_box.h"
#include "tetra/kor_interface_slivers.h"
#include "tetra/kor_junction_slivers.h"
#include "tetra/kor_tess.h"

namespace {

using tess_test::worst_angle;

constexpr float kOffset = 7.5f;  // block node (2, 2, 2) sits on (9.5, 9.5, 9.5)

int sliver_quarters(int i, int j, int k) {
    if (k < 10) return i < 10 ? 1 : 2;
    return j < 10 ? 3 : 4;
}

const tn::Grid& quarters_grid() {
    static const auto s = tess_test::synthetic_scene(20, 20, 20, sliver_quarters);
    return s->grid;
}

int quarter_at(double x, double y, double z) { return sliver_quarters(int(x), int(y), int(z)); }

// The exact orientation of every tet.
std::vector<int> orientations(const tn::TetOut& m) {
    std::vector<int> o;
    for (size_t t = 0; t < m.labels.size(); ++t) o.push_back(tess_test::cgal_orientation(m.P, m.tets, t));
    return o;
}

double star_worst(const tn::TetOut& m, uint32_t v) {
    double w = 180;
    for (size_t t = 0; t < m.labels.size(); ++t)
        if (std::count(&m.tets[4 * t], &m.tets[4 * t] + 4, int32_t(v)) > 0) w = std::min(w, worst_angle(m.P, m.tets, t));
    return w;
}

struct Case {
    std::string name;
    std::array<int, 3> node;      // block coordinates of the pushed node
    std::vector<int> set;         // its labels, own label first
    std::array<float, 3> push;    // mm
    bool moves;
    // for a junction node: it must stay on the line x = 9.5, z = 9.5
    bool on_junction_line;
    std::array<float, 3> offset{kOffset, kOffset, kOffset};  // where block node (0, 0, 0) sits (mm)
};

// The block with case c's node given its labels, put on the junction line
// if the case asks, and pushed; `start` is its place before the push.
struct PushedBlock {
    tess_test::BlockMesh b;
    uint32_t v = 0;
    std::array<float, 3> start{};
};

PushedBlock pushed_block(const Case& c) {
    const tn::Grid& grid = quarters_grid();
    const std::array<float, 3> o = c.offset;
    PushedBlock r{tess_test::block_mesh(6, 6, 6, [&](double x, double y, double z) {
        return quarter_at(x + o[0], y + o[1], z + o[2]);
    })};
    tess_test::BlockMesh& b = r.b;
    for (size_t i = 0; i < b.nodes.P.size(); ++i) b.nodes.P[i] += o[i % 3];
    for (size_t t = 0; t < b.mesh.labels.size(); ++t)  // the kit's orientation
        if (tess_test::tet_det(b.nodes.P, b.mesh.tets, t) > 0) std::swap(b.mesh.tets[4 * t], b.mesh.tets[4 * t + 1]);
    const uint32_t v = b.id(c.node[0], c.node[1], c.node[2]);
    r.v = v;
    b.nodes.lab[v] = uint16_t(c.set[0]);
    b.nodes.typ[v] = uint8_t(c.set.size() - 1);
    for (size_t k = 1; k < c.set.size(); ++k) {
        if (k < 3) b.nodes.part[2 * v + k - 1] = uint16_t(c.set[k]);
        else b.nodes.part3[v] = uint16_t(c.set[k]);
    }
    float* at = b.at(c.node[0], c.node[1], c.node[2]);
    if (c.on_junction_line) {  // onto the fields' junction curve, parallel to y here
        const int32_t* l = c.set.data();
        EXPECT_TRUE(tn::tetra_host::kor_project2(KOR_TETRA_FIELD(grid), l[0], l[1], l[2], at, 1.0f)) << c.name;
        EXPECT_NEAR(at[0], 9.5, 1e-3) << c.name;  // labels 1 and 2 mirror each other
    }
    r.start = {at[0], at[1], at[2]};
    for (int a = 0; a < 3; ++a) at[a] += c.push[size_t(a)];
    b.mesh.P = b.nodes.P;
    return r;
}

TEST(JunctionSlivers, MovesJunctionAndCornerNodesOfSlivers) {
    // star worst angles after the pushes, from an independent computation of
    // the block's dihedral angles: corner 11.31, junction 10.01 degrees
    const std::vector<Case> cases = {
        {"corner", {2, 2, 2}, {1, 2, 3, 4}, {0.4f, 0.f, -0.4f}, true, false},
        {"junction along its curve", {2, 1, 2}, {1, 2, 3}, {0.f, -0.7f, 0.f}, true, true},
        {"corner whose labels the fields do not hold", {2, 2, 2}, {1, 2, 0, 4}, {0.4f, 0.f, -0.4f}, false, false},
        {"interface node on the exterior", {2, 2, 2}, {1, 0}, {0.4f, 0.f, -0.4f}, false, false},
        {"corner without a sliver", {2, 2, 2}, {1, 2, 3, 4}, {0.25f, 0.25f, 0.25f}, false, false},
        {"interior node", {2, 2, 2}, {1}, {0.4f, 0.f, -0.4f}, false, false},
    };
    const tn::Grid& grid = quarters_grid();
    for (const Case& c : cases) {
        PushedBlock pushed = pushed_block(c);
        tess_test::BlockMesh& b = pushed.b;
        const uint32_t v = pushed.v;
        const std::array<float, 3>& start = pushed.start;
        const tn::TetOut before = b.mesh;
        const std::vector<int> orient = orientations(before);
        const double worst_before = star_worst(before, v);

        const tn::JunctionSliverStats stats = tn::mend_junction_slivers(grid, b.nodes, b.mesh);

        EXPECT_EQ(b.mesh.P, b.nodes.P) << c.name;
        EXPECT_EQ(b.mesh.tets, before.tets) << c.name;
        EXPECT_EQ(b.mesh.labels, before.labels) << c.name;
        EXPECT_EQ(orientations(b.mesh), orient) << c.name;
        for (size_t i = 0; i < b.nodes.lab.size(); ++i)  // only the pushed node moves
            if (i != v)
                for (int a = 0; a < 3; ++a) ASSERT_EQ(b.nodes.P[3 * i + size_t(a)], before.P[3 * i + size_t(a)]) << c.name;
        const float* p = &b.nodes.P[3 * size_t(v)];
        const bool moved = p[0] != before.P[3 * v] || p[1] != before.P[3 * v + 1] || p[2] != before.P[3 * v + 2];
        EXPECT_EQ(moved, c.moves) << c.name;
        if (!c.moves) continue;
        EXPECT_GT(stats.corner_moves + stats.junction_moves, 0u) << c.name;
        const double worst_after = star_worst(b.mesh, v);
        EXPECT_GT(worst_after, std::max(worst_before + 5.0, 15.0)) << c.name << ": " << worst_before << " -> " << worst_after;
        if (c.on_junction_line) {  // along the curve: x and z as they were
            EXPECT_NEAR(p[0], start[0], 0.02) << c.name;
            EXPECT_NEAR(p[2], start[2], 0.02) << c.name;
            EXPECT_GT(p[1], start[1] + c.push[1] + 0.2) << c.name;
        } else {  // a corner stays near the point where its four labels meet
            const double d = std::hypot(p[0] - 9.5, p[1] - 9.5, p[2] - 9.5);
            EXPECT_LT(d, std::hypot(0.4, 0.4)) << c.name;
        }
    }
}

// The off-surface rule: any node of a sliver, also one on the exterior
// boundary that the surfaces hold, steps off its surface, at most a voxel
// (1 mm here) from its anchor and never out of the voxel box, also from a
// place outside the box of the voxel centres (a face of the image); an
// interior node still only where its own label leads, a node without a
// sliver not at all.
TEST(JunctionSlivers, OffSurfaceRuleMovesHeldNodesWithinAVoxel) {
    const struct {
        Case c;
        std::array<float, 3> anchor_shift;  // the anchor: the pushed place plus this (mm)
    } rows[] = {
        {{"interface node on the exterior", {2, 2, 2}, {1, 0}, {0.4f, 0.f, -0.4f}, true, false}, {0, 0, 0}},
        {{"interface node whose anchor is far", {2, 2, 2}, {1, 0}, {0.4f, 0.f, -0.4f}, false, false}, {3, 3, 3}},
        {{"junction node", {2, 1, 2}, {1, 2, 3}, {0.5f, -0.2f, 0.4f}, true, false}, {0, 0, 0}},
        {{"interface node without a sliver", {2, 2, 2}, {1, 0}, {0.25f, 0.25f, 0.25f}, false, false}, {0, 0, 0}},
        // between the box of the voxel centres and the voxel box (z >= -0.5 mm)
        {{"boundary node on the image's box face", {1, 2, 0}, {1, 0}, {0.4f, -0.4f, 0.1f}, true, false, {7.5f, 7.5f, -0.5f}},
         {0, 0, 0}},
        {{"interior node where its label does not lead", {2, 2, 2}, {1}, {0.4f, 0.f, -0.4f}, false, false}, {0, 0, 0}},
    };
    const tn::Grid& grid = quarters_grid();
    for (const auto& row : rows) {
        const Case& c = row.c;
        PushedBlock pushed = pushed_block(c);
        tess_test::BlockMesh& b = pushed.b;
        const uint32_t v = pushed.v;
        const tn::TetOut before = b.mesh;
        const std::vector<int> orient = orientations(before);
        const double worst_before = star_worst(before, v);
        std::vector<float> anchor = b.nodes.P;
        for (int a = 0; a < 3; ++a) anchor[3 * size_t(v) + size_t(a)] += row.anchor_shift[size_t(a)];

        tn::mend_junction_slivers(grid, b.nodes, b.mesh, tn::SliverMoveRule::off_surface, &anchor);

        EXPECT_EQ(b.mesh.P, b.nodes.P) << c.name;
        EXPECT_EQ(b.mesh.tets, before.tets) << c.name;
        EXPECT_EQ(orientations(b.mesh), orient) << c.name;
        const float* p = &b.nodes.P[3 * size_t(v)];
        const float* a = &anchor[3 * size_t(v)];
        const bool moved = p[0] != before.P[3 * v] || p[1] != before.P[3 * v + 1] || p[2] != before.P[3 * v + 2];
        EXPECT_EQ(moved, c.moves) << c.name;
        EXPECT_GE(star_worst(b.mesh, v), worst_before) << c.name;
        if (!c.moves) continue;
        EXPECT_GT(star_worst(b.mesh, v), std::max(worst_before + 3.0, 15.0)) << c.name << ": " << worst_before;
        EXPECT_LE(std::hypot(p[0] - a[0], p[1] - a[1], p[2] - a[2]), 1.0 + 1e-6) << c.name;
        EXPECT_TRUE(tn::tess::inside_voxel_box(grid.dims, p)) << c.name << ": " << p[0] << " " << p[1] << " " << p[2];
    }
}

// A junction node on the exterior steps off its curve to mend its slivers,
// unless the way is taken by another part of the boundary: a small island
// tet in the dimple above it, which the step would otherwise sweep through.
TEST(JunctionSlivers, ExteriorJunctionStepsOffItsCurveWhereTheBoundaryLetsIt) {
    static const auto scene = tess_test::synthetic_scene(20, 20, 20, tess_test::slab);
    const tn::Grid& grid = scene->grid;
    const float depth = 0.75f;
    const struct {
        const char* name;
        bool island;
    } cases[] = {{"free dimple", false}, {"island in the dimple", true}};
    for (const auto& c : cases) {
        // the junction node of 1, 2 and the exterior
        tess_test::Dimple d = tess_test::dimple(depth, {2, 2, 2}, 2, {2, 0});
        tess_test::BlockMesh& b = d.b;
        const float z = c.island ? tess_test::add_island_in_dimple(d, depth) : d.start[2] - 0.8f * depth;
        const tn::TetOut before = b.mesh;
        const std::vector<int> orient = orientations(before);
        ASSERT_LT(star_worst(before, d.v), 15.0) << c.name;
        ASSERT_EQ(tess_test::boundary_crossings(before), 0u) << c.name;

        const tn::JunctionSliverStats stats = tn::mend_junction_slivers(grid, b.nodes, b.mesh);

        EXPECT_EQ(b.mesh.tets, before.tets) << c.name;
        EXPECT_EQ(orientations(b.mesh), orient) << c.name;
        const float* p = &b.nodes.P[3 * size_t(d.v)];
        EXPECT_EQ(tess_test::boundary_crossings(b.mesh), 0u) << c.name;
        if (!c.island) {  // up out of the dimple, past where the island sits
            EXPECT_GT(stats.junction_moves, 0u) << c.name;
            EXPECT_GT(p[2], z + 0.08f) << c.name;
            EXPECT_GT(star_worst(b.mesh, d.v), star_worst(before, d.v) + 1.0) << c.name;
        } else {  // stays under it
            EXPECT_LT(p[2], z) << c.name;
        }
    }
}

size_t under(const tn::TetOut& m, double below) {
    size_t n = 0;
    for (size_t t = 0; t < m.labels.size(); ++t) n += worst_angle(m.P, m.tets, t) < below;
    return n;
}

double mesh_worst(const tn::TetOut& m) {
    double w = 180;
    for (size_t t = 0; t < m.labels.size(); ++t) w = std::min(w, worst_angle(m.P, m.tets, t));
    return w;
}

// After the surface-sliver step on a real crop: the same nodes move on one
// thread and on many, no tet turns over, the tets stay and the worst angle
// and the count under 15 degrees do not get worse.
TEST(JunctionSlivers, RealCropAfterTheSurfaceStep) {
    const auto s = tess_test::aal_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    tn::Nodes nodes = s->nodes;
    tn::smooth_surface_slivers(s->grid, nodes, r.out, 4);
    const tn::TetOut before = r.out;
    const std::vector<int> orient = orientations(before);

    tn::Nodes nodes1 = nodes;
    tn::TetOut out1 = before;
    tn::pool::set_default_threads(1);
    const tn::JunctionSliverStats stats1 = tn::mend_junction_slivers(s->grid, nodes1, out1);
    tn::pool::set_default_threads(0);
    tn::TetOut out = before;
    const tn::JunctionSliverStats stats = tn::mend_junction_slivers(s->grid, nodes, out);

    EXPECT_EQ(out.P, out1.P) << "one thread and many differ";
    EXPECT_EQ(stats.corner_moves + stats.junction_moves + stats.interface_moves,
              stats1.corner_moves + stats1.junction_moves + stats1.interface_moves);
    EXPECT_GT(stats.corner_moves + stats.junction_moves + stats.interface_moves, 0u);
    EXPECT_EQ(out.tets, before.tets);
    EXPECT_EQ(out.labels, before.labels);
    EXPECT_EQ(orientations(out), orient);
    EXPECT_GE(mesh_worst(out), mesh_worst(before));
    EXPECT_LE(under(out, 15), under(before, 15));
}

}  // namespace

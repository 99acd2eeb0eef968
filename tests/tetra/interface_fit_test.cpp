// The interface fit: region volumes brought to their voxel counts by moves of
// the surface nodes, on block meshes against synthetic voxel boxes (expected
// volumes counted by hand) and on a real pass of an atlas crop (voxel counts
// taken in the test); no tet may turn over, no node's tets may lose worst
// angle below min(before, the floor), and the run repeats bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "block_mesh.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/kor_interface_fit.h"

namespace {

using tess_test::tet_det;

// CGAL's exact orientation of tet t.
int orientation(const tn::TetOut& m, size_t t) { return tess_test::cgal_orientation(m.P, m.tets, t); }

std::map<int32_t, double> label_volumes(const tn::TetOut& m) {
    std::map<int32_t, double> vol;
    for (size_t t = 0; t < m.labels.size(); ++t) vol[m.labels[t]] += std::fabs(tet_det(m.P, m.tets, t)) / 6;
    return vol;
}

using tess_test::worst_angle;

// Per node, the worst angle of its tets (180 for a node in no tet).
std::vector<double> star_worst(const tn::TetOut& m) {
    std::vector<double> w(m.P.size() / 3, 180.0);
    for (size_t t = 0; t < m.labels.size(); ++t) {
        const double a = worst_angle(m.P, m.tets, t);
        for (int k = 0; k < 4; ++k) w[size_t(m.tets[4 * t + size_t(k)])] = std::min(w[size_t(m.tets[4 * t + size_t(k)])], a);
    }
    return w;
}

// Tets whose exact orientation changed or went flat, and nodes whose star lost
// worst angle below min(before, floor).
void expect_sound(const tn::TetOut& before, const tn::TetOut& after, double floor, const char* name) {
    size_t turned = 0, lowered = 0;
    for (size_t t = 0; t < before.labels.size(); ++t) {
        const int a = orientation(before, t), b = orientation(after, t);
        turned += a == 0 || b != a;
    }
    const std::vector<double> wb = star_worst(before), wa = star_worst(after);
    // 1e-3 degrees: the step measures angles with another formula than this
    // test's; they differ by up to 2e-5 degrees
    for (size_t i = 0; i < wb.size(); ++i) lowered += wa[i] < std::min(wb[i], floor) - 1e-3;
    EXPECT_EQ(turned, 0u) << name;
    EXPECT_EQ(lowered, 0u) << name;
}

// A scene whose grid reads the voxels of f on a 10^3 grid of 1 mm voxels.
struct Box {
    const char* name;
    int (*voxels)(int, int, int);
    int (*tets)(double, double, double);   // label of a block-mesh tet by its centroid
    std::map<int32_t, double> expected;    // mm^3, counted by hand
};

TEST(InterfaceFit, BlockMeshesReachTheirVoxelVolumes) {
    const Box cases[] = {
        // voxels 2..7 cover [1.5, 7.5]^3 = 216 mm^3; the mesh is the cube [2, 7]^3 (125)
        {"shrunken cube",
         [](int i, int j, int k) { return int(i >= 2 && i <= 7 && j >= 2 && j <= 7 && k >= 2 && k <= 7); },
         [](double x, double y, double z) { return int(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7); },
         {{1, 216.0}}},
        // voxels 3..6 cover [2.5, 6.5]^3 = 64 mm^3; the mesh is the cube [2, 7]^3
        {"grown cube",
         [](int i, int j, int k) { return int(i >= 3 && i <= 6 && j >= 3 && j <= 6 && k >= 3 && k <= 6); },
         [](double x, double y, double z) { return int(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7); },
         {{1, 64.0}}},
        // two labels of 3 x 6 x 6 voxels each (108 mm^3) split at x = 4.5; the
        // mesh splits the cube [2, 7]^3 at x = 5 (75 and 50 mm^3)
        {"misplaced interface",
         [](int i, int j, int k) {
             if (!(i >= 2 && i <= 7 && j >= 2 && j <= 7 && k >= 2 && k <= 7)) return 0;
             return i <= 4 ? 1 : 2;
         },
         [](double x, double y, double z) {
             if (!(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7)) return 0;
             return x < 5 ? 1 : 2;
         },
         {{1, 108.0}, {2, 108.0}}},
    };
    for (const Box& c : cases) {
        const auto scene = tess_test::synthetic_scene(10, 10, 10, c.voxels);
        tess_test::BlockMesh b = tess_test::block_mesh(10, 10, 10, c.tets);
        const tn::TetOut before = b.mesh;
        const tn::InterfaceFitParams params;
        const tn::InterfaceFitStats stats = tn::fit_interfaces(scene->grid, b.nodes, b.mesh, params);
        EXPECT_GT(stats.moves, 0u) << c.name;
        EXPECT_EQ(b.mesh.P, b.nodes.P) << c.name;
        EXPECT_EQ(b.mesh.tets, before.tets) << c.name;
        EXPECT_EQ(b.mesh.labels, before.labels) << c.name;
        const auto vol = label_volumes(b.mesh);
        for (const auto& [label, v] : c.expected)
            EXPECT_NEAR(vol.at(label), v, 0.005 * v) << c.name << ", label " << label;
        EXPECT_LE(stats.max_error_after, 0.5) << c.name;
        expect_sound(before, b.mesh, params.angle_floor, c.name);

        tess_test::BlockMesh again = tess_test::block_mesh(10, 10, 10, c.tets);
        tn::fit_interfaces(scene->grid, again.nodes, again.mesh, params);
        EXPECT_EQ(again.mesh.P, b.mesh.P) << c.name << ": a second run differs";
    }
}

TEST(InterfaceFit, MovesThatWouldTurnATetOverAreRefused) {
    // 8 mm^3 of voxels inside a mesh cube of 125 mm^3, with offsets of up to
    // 10 mm a round: the full moves cross the cube, so many are refused or
    // shortened, and none may leave a tet turned over.
    const auto scene = tess_test::synthetic_scene(
        10, 10, 10, [](int i, int j, int k) { return int(i >= 4 && i <= 5 && j >= 4 && j <= 5 && k >= 4 && k <= 5); });
    tess_test::BlockMesh b = tess_test::block_mesh(
        10, 10, 10, [](double x, double y, double z) { return int(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7); });
    const tn::TetOut before = b.mesh;
    tn::InterfaceFitParams params;
    params.step_cap = 10;
    params.align_rounds = 0;
    const tn::InterfaceFitStats stats = tn::fit_interfaces(scene->grid, b.nodes, b.mesh, params);
    EXPECT_GT(stats.refused + stats.shortened, 0u);
    EXPECT_LT(label_volumes(b.mesh).at(1), 125.0);
    expect_sound(before, b.mesh, params.angle_floor, "cube over 8 voxels");

    // the cube lies a voxel and more inside the voxel box: keeping the nodes
    // in the box changes no move (no sideways steps away from its faces)
    EXPECT_EQ(stats.sideways, 0u);
    tess_test::BlockMesh plain = tess_test::block_mesh(
        10, 10, 10, [](double x, double y, double z) { return int(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7); });
    params.voxel_box = false;
    tn::fit_interfaces(scene->grid, plain.nodes, plain.mesh, params);
    EXPECT_EQ(plain.mesh.P, b.mesh.P) << "the voxel box changed moves away from its faces";
}

TEST(InterfaceFit, AlignmentMovesAnInterfaceOntoTheVoxelFaces) {
    // labels 1 | 2 of the voxels meet at x = 4.5, the mesh's at x = 5; with
    // no volume offsets (cap 0), only the alignment sweeps move nodes: the
    // 16 nodes inside the interface (y, z in 3..6) go to x = 4.5, where every
    // sample of their tets lies in a voxel of the tet's label; the outer
    // surface, inside its voxels already, and the interface's rim (three
    // labels with the outside) stay.
    const auto scene = tess_test::synthetic_scene(10, 10, 10, [](int i, int j, int k) {
        if (!(i >= 2 && i <= 7 && j >= 2 && j <= 7 && k >= 2 && k <= 7)) return 0;
        return i <= 4 ? 1 : 2;
    });
    tess_test::BlockMesh b = tess_test::block_mesh(10, 10, 10, [](double x, double y, double z) {
        if (!(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7)) return 0;
        return x < 5 ? 1 : 2;
    });
    const tn::TetOut before = b.mesh;
    tn::InterfaceFitParams params;
    params.step_cap = 0;
    params.align_rounds = params.iterations = 2;
    params.align_floor = 15;
    const tn::InterfaceFitStats stats = tn::fit_interfaces(scene->grid, b.nodes, b.mesh, params);
    EXPECT_EQ(stats.aligned, 16u);
    EXPECT_EQ(stats.moves, 0u);
    for (int k = 2; k <= 7; ++k)
        for (int j = 2; j <= 7; ++j)
            for (int i = 2; i <= 7; ++i) {
                const float* p = &b.mesh.P[3 * size_t(b.id(i, j, k))];
                const bool inside = i == 5 && j >= 3 && j <= 6 && k >= 3 && k <= 6;
                EXPECT_EQ(p[0], inside ? 4.5f : float(i)) << i << " " << j << " " << k;
                EXPECT_EQ(p[1], float(j));
                EXPECT_EQ(p[2], float(k));
            }
    expect_sound(before, b.mesh, params.align_floor, "alignment");
}

// Scenes whose voxels ask the outer surface to grow where another part of it
// lies close by, so that only the boundary guard stands between them: two
// blocks 1 mm apart in one region of voxels that fills the gap, and a block
// with a closed pocket 3 x 3 x 1 mm inside that the voxels fill. Unguarded,
// the fit's moves carry faces through each other with no tet turning over;
// guarded, CGAL's exact test finds no crossing and the moves elsewhere go on.
TEST(InterfaceFit, BoundaryGuardKeepsTheOuterSurfaceFromCrossingItself) {
    const struct {
        const char* name;
        int nx;
        int (*voxels)(int, int, int);
        int (*tets)(double, double, double);
    } cases[] = {
        {"two blocks across a gap", 12,
         [](int i, int j, int k) { return int(i >= 1 && i <= 10 && j >= 2 && j <= 7 && k >= 2 && k <= 7); },
         [](double x, double y, double z) {
             return int((x > 1 && x < 5) || (x > 6 && x < 10)) * int(y > 2 && y < 7 && z > 2 && z < 7);
         }},
        {"a closed pocket", 10, [](int i, int j, int k) { return int(i >= 1 && i <= 8 && j >= 1 && j <= 8 && k >= 1 && k <= 8); },
         [](double x, double y, double z) {
             const bool block = x > 1 && x < 8 && y > 1 && y < 8 && z > 1 && z < 8;
             const bool pocket = x > 3 && x < 6 && y > 3 && y < 6 && z > 4 && z < 5;
             return int(block && !pocket);
         }},
    };
    for (const auto& c : cases) {
        const auto scene = tess_test::synthetic_scene(c.nx, 10, 10, c.voxels);
        const tess_test::BlockMesh start = tess_test::block_mesh(c.nx, 10, 10, c.tets);
        ASSERT_EQ(tess_test::boundary_crossings(start.mesh), 0u) << c.name;
        tn::InterfaceFitParams params;
        params.step_cap = 1.0;  // up to the width of the gap a round

        tess_test::BlockMesh open = start;
        params.boundary_guard = false;
        const tn::InterfaceFitStats unguarded = tn::fit_interfaces(scene->grid, open.nodes, open.mesh, params);
        EXPECT_EQ(unguarded.guarded + unguarded.guard_shortened, 0u) << c.name;
        EXPECT_GT(tess_test::boundary_crossings(open.mesh), 0u) << c.name << ": the scene does not reach the fault";

        tess_test::BlockMesh b = start;
        params.boundary_guard = true;
        const tn::InterfaceFitStats stats = tn::fit_interfaces(scene->grid, b.nodes, b.mesh, params);
        EXPECT_GT(stats.guarded + stats.guard_shortened, 0u) << c.name;
        EXPECT_GT(stats.moves, 0u) << c.name;
        EXPECT_EQ(tess_test::boundary_crossings(b.mesh), 0u) << c.name;
        EXPECT_EQ(b.mesh.P, b.nodes.P) << c.name;
        expect_sound(start.mesh, b.mesh, params.angle_floor, c.name);
        EXPECT_GT(label_volumes(b.mesh).at(1), label_volumes(start.mesh).at(1)) << c.name;
    }
}

// The volume of each label's voxels, mm^3.
std::map<int32_t, double> voxel_volumes(const tn::LabelVolume& v) {
    std::map<int32_t, double> voxels;
    const double voxel = v.voxel_size[0] * v.voxel_size[1] * v.voxel_size[2];
    for (uint16_t l : v.labels)
        if (l != 0) voxels[l] += voxel;
    return voxels;
}

TEST(InterfaceFit, RealPassReachesTheVoxelVolumes) {
    const auto s = tess_test::jhu_checked_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    const std::map<int32_t, double> voxels = voxel_volumes(s->vol);
    const auto vol_before = label_volumes(r.out);

    tn::Nodes nodes = s->nodes;
    tn::TetOut out = r.out;
    const tn::InterfaceFitParams params;
    tn::fit_interfaces(s->grid, nodes, out, params);
    expect_sound(r.out, out, params.angle_floor, "JHU crop");
    const auto vol = label_volumes(out);
    size_t compared = 0, was_off = 0;
    for (const auto& [l, v] : voxels) {
        if (!vol.count(l)) continue;  // a label the pass lost has no surface to move
        ++compared;
        was_off += std::fabs(vol_before.at(l) - v) > 0.005 * v;
        EXPECT_NEAR(vol.at(l), v, 0.005 * v) << "label " << l << " (" << vol_before.at(l) << " before)";
    }
    EXPECT_GT(compared, 5u);
    EXPECT_GT(was_off, 3u);  // the raw pass is off by more than 0.5 % on several labels

    tn::Nodes nodes2 = s->nodes;
    tn::TetOut out2 = r.out;
    tn::fit_interfaces(s->grid, nodes2, out2, params);
    EXPECT_EQ(out2.P, out.P) << "a second run differs";
}

}  // namespace

// The voxel box (on by default), on the JHU crop, whose labels run into the
// crop's faces: no node ends outside the box [-v/2, (n - 1/2) v], boundary
// nodes reach the box planes, and every label is within 0.5 % of its
// voxels, also the two one voxel thick lying flat on a crop face: 45
// (4 x 4 x 1 voxels on the z = 0 face) and 23 (3 x 1 x 4 on the y face,
// among four labels, nearly all of its nodes junctions, its tets at the
// quality floor: it reaches its volume only by the rim nodes sliding along
// the box face and by sideways steps).
TEST(InterfaceFit, VoxelBoxKeepsTheNodesInside) {
    const auto s = tess_test::jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    const std::map<int32_t, double> voxels = voxel_volumes(s->vol);
    tn::Nodes nodes = s->nodes;
    tn::TetOut out = r.out;
    const tn::InterfaceFitParams params;
    ASSERT_TRUE(params.voxel_box);
    const tn::InterfaceFitStats stats = tn::fit_interfaces(s->grid, nodes, out, params);
    EXPECT_GT(stats.moves, 1000u);
    EXPECT_GT(stats.sideways, 0u);
    expect_sound(r.out, out, params.angle_floor, "JHU crop in its box");
    const int n[3] = {s->vol.nx, s->vol.ny, s->vol.nz};
    size_t outside = 0, on_face = 0;
    for (size_t i = 0; i < out.P.size() / 3; ++i)
        for (int a = 0; a < 3; ++a) {
            const double x = double(out.P[3 * i + size_t(a)]) / s->vol.voxel_size[size_t(a)];
            outside += x < -0.5 - 1e-5 || x > n[a] - 0.5 + 1e-5;
            on_face += std::fabs(x + 0.5) < 1e-5 || std::fabs(x - (n[a] - 0.5)) < 1e-5;
        }
    EXPECT_EQ(outside, 0u);
    EXPECT_GT(on_face, 0u);
    const auto vol = label_volumes(out);
    ASSERT_TRUE(vol.count(45) && vol.count(23));
    size_t compared = 0;
    for (const auto& [l, v] : voxels) {
        if (!vol.count(l)) continue;
        ++compared;
        EXPECT_NEAR(vol.at(l), v, 0.005 * v) << "label " << l;
    }
    EXPECT_GT(compared, 5u);
}

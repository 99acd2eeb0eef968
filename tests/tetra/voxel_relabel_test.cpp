// Tets labelled by their centroid voxel, and tets on the outside whose
// centroid voxel is outside leaving the mesh, on block meshes over synthetic
// voxel boxes: the expected labels come from the voxel functions themselves,
// the boundary must stay one closed surface (Euler characteristic 2, every
// edge in two faces), and no label may lose its last tet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "block_mesh.h"
#include "tess_fixture.h"
#include "tetra/kor_voxel_relabel.h"

namespace {

std::array<double, 3> centroid(const tn::TetOut& m, size_t t) {
    std::array<double, 3> c{0, 0, 0};
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) c[size_t(a)] += 0.25 * m.P[3 * size_t(m.tets[4 * t + size_t(k)]) + size_t(a)];
    return c;
}

// The voxel of f under point c (1 mm voxels centred on whole mm).
int voxel_under(int (*f)(int, int, int), const std::array<double, 3>& c) {
    return f(int(std::lround(c[0])), int(std::lround(c[1])), int(std::lround(c[2])));
}

// The faces of the mesh with one tet, each as its three sorted nodes.
std::vector<std::array<int32_t, 3>> boundary_faces(const tn::TetOut& m) {
    std::map<std::array<int32_t, 3>, int> count;
    const int faces[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    for (size_t t = 0; t < m.labels.size(); ++t)
        for (const auto& f : faces) {
            std::array<int32_t, 3> key = {m.tets[4 * t + size_t(f[0])], m.tets[4 * t + size_t(f[1])],
                                          m.tets[4 * t + size_t(f[2])]};
            std::sort(key.begin(), key.end());
            ++count[key];
        }
    std::vector<std::array<int32_t, 3>> out;
    for (const auto& [key, n] : count)
        if (n == 1) out.push_back(key);
    return out;
}

// Whether the boundary is one closed 2-manifold of genus 0: every edge in
// exactly two faces and V - E + F = 2 (a pinched node or edge breaks it).
void expect_closed_sphere(const tn::TetOut& m, const char* name) {
    const auto faces = boundary_faces(m);
    std::map<std::pair<int32_t, int32_t>, int> edges;
    std::set<int32_t> nodes;
    for (const auto& f : faces) {
        edges[{f[0], f[1]}]++;
        edges[{f[0], f[2]}]++;
        edges[{f[1], f[2]}]++;
        nodes.insert(f.begin(), f.end());
    }
    size_t odd = 0;
    for (const auto& [e, n] : edges) odd += n != 2;
    EXPECT_EQ(odd, 0u) << name;
    EXPECT_EQ(long(nodes.size()) - long(edges.size()) + long(faces.size()), 2L) << name;
}

int split_at_4(int i, int j, int k) {
    if (!(i >= 2 && i <= 7 && j >= 2 && j <= 7 && k >= 2 && k <= 7)) return 0;
    return i <= 4 ? 1 : 2;
}
int inner_cube(int i, int j, int k) { return int(i >= 3 && i <= 6 && j >= 3 && j <= 6 && k >= 3 && k <= 6); }
int full_cube(int i, int j, int k) { return int(i >= 2 && i <= 7 && j >= 2 && j <= 7 && k >= 2 && k <= 7); }

TEST(VoxelRelabel, InterfacesFollowTheVoxelsAndTheOutsideStaysClosed) {
    struct Case {
        const char* name;
        int (*voxels)(int, int, int);
        int (*tets)(double, double, double);
        bool peel;
    };
    const Case cases[] = {
        // voxels split at x = 4.5, the mesh at x = 5: the tets between take label 2
        {"misplaced interface", split_at_4,
         [](double x, double y, double z) {
             if (!(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7)) return 0;
             return x < 5 ? 1 : 2;
         },
         false},
        // voxels cover [2.5, 6.5]^3, the mesh [2, 7]^3: tets whose centroid is
        // in an outside voxel leave where the boundary stays closed
        {"grown cube", inner_cube,
         [](double x, double y, double z) { return int(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7); }, true},
    };
    for (const Case& c : cases) {
        const auto scene = tess_test::synthetic_scene(10, 10, 10, c.voxels);
        tess_test::BlockMesh b = tess_test::block_mesh(10, 10, 10, c.tets);
        const tn::TetOut before = b.mesh;
        size_t outside_before = 0;
        for (size_t t = 0; t < before.labels.size(); ++t) outside_before += voxel_under(c.voxels, centroid(before, t)) == 0;
        tn::VoxelRelabelParams params;
        params.peel = c.peel;
        const tn::VoxelRelabelStats stats = tn::relabel_by_voxels(scene->grid, b.mesh, params);
        EXPECT_EQ(b.mesh.P, before.P) << c.name;
        EXPECT_EQ(stats.kept, 0u) << c.name;
        EXPECT_EQ(before.labels.size() - b.mesh.labels.size(), stats.peeled) << c.name;
        size_t outside_after = 0, wrong = 0;
        for (size_t t = 0; t < b.mesh.labels.size(); ++t) {
            const int v = voxel_under(c.voxels, centroid(b.mesh, t));
            outside_after += v == 0;
            wrong += v != 0 && v != b.mesh.labels[t];
        }
        EXPECT_EQ(wrong, 0u) << c.name;
        expect_closed_sphere(b.mesh, c.name);
        if (c.peel) {
            EXPECT_GT(stats.peeled, 0u) << c.name;  // peeling is asked for here
            EXPECT_LT(outside_after, outside_before) << c.name;
        } else {
            EXPECT_GT(stats.relabelled, 0u) << c.name;
            EXPECT_EQ(stats.peeled, 0u) << c.name;
            EXPECT_EQ(b.mesh.tets, before.tets) << c.name;
        }

        tess_test::BlockMesh again = tess_test::block_mesh(10, 10, 10, c.tets);
        tn::relabel_by_voxels(scene->grid, again.mesh, params);
        EXPECT_EQ(again.mesh.tets, b.mesh.tets) << c.name << ": a second run differs";
        EXPECT_EQ(again.mesh.labels, b.mesh.labels) << c.name << ": a second run differs";
    }
}

TEST(VoxelRelabel, ALabelKeepsItsLastTet) {
    // one tet of label 2 in a cube of label 1 whose voxels are all label 1
    const auto scene = tess_test::synthetic_scene(10, 10, 10, full_cube);
    tess_test::BlockMesh b = tess_test::block_mesh(10, 10, 10, [](double x, double y, double z) {
        if (!(x > 2 && x < 7 && y > 2 && y < 7 && z > 2 && z < 7)) return 0;
        return std::fabs(x - 4.75) < 0.01 && std::fabs(y - 4.5) < 0.01 && std::fabs(z - 4.25) < 0.01 ? 2 : 1;
    });
    ASSERT_EQ(std::count(b.mesh.labels.begin(), b.mesh.labels.end(), 2), 1);
    const tn::VoxelRelabelStats stats = tn::relabel_by_voxels(scene->grid, b.mesh, tn::VoxelRelabelParams());
    EXPECT_EQ(std::count(b.mesh.labels.begin(), b.mesh.labels.end(), 2), 1);
    EXPECT_EQ(stats.kept, 1u);
    EXPECT_EQ(stats.relabelled, 0u);
}

}  // namespace

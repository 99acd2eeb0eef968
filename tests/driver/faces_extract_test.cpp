// Region faces of labelled tets, node compaction, the grid/world
// conversions and the tet shape figures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "check_fixtures.h"
#include "driver/kor_check.h"
#include "driver/kor_faces.h"
#include "tetra/kor_quality.h"

namespace {

using Rec = std::array<int32_t, 5>;

// Splits the flat output into records of five: three node ids, the label of the region the face
// belongs to, and the label on its other side. Fewer than five leftover values are dropped;
// testing i + 5 <= size, not i <= size - 5, avoids unsigned wrap-around on an empty list.
std::vector<Rec> records(const std::vector<int32_t>& flat) {
    std::vector<Rec> out;
    for (size_t i = 0; i + 5 <= flat.size(); i += 5)
        out.push_back({flat[i], flat[i + 1], flat[i + 2], flat[i + 3], flat[i + 4]});
    return out;
}

// The index is widened to size_t before it is multiplied, so 3 * i cannot overflow 32 bits.
std::array<double, 3> at(const std::vector<double>& P, int32_t i) {
    return {P[3 * size_t(i)], P[3 * size_t(i) + 1], P[3 * size_t(i) + 2]};
}

// (b - a) x (c - a) . (p - a)
double side(const std::vector<double>& P, int32_t a, int32_t b, int32_t c, const std::array<double, 3>& p) {
    // The result is positive when p lies on the side the right-hand normal of (a, b, c) points to,
    // negative behind it and zero in the plane. In kFiveNodes, face (0, 1, 2) has normal (0, 0,
    // 1), so node 3 gives 1 and node 4 gives -1.
    auto A = at(P, a), B = at(P, b), C = at(P, c);
    double u[3], v[3], w[3];
    for (int k = 0; k < 3; ++k) u[k] = B[k] - A[k], v[k] = C[k] - A[k], w[k] = p[k] - A[k];
    return (u[1] * v[2] - u[2] * v[1]) * w[0] + (u[2] * v[0] - u[0] * v[2]) * w[1] +
           (u[0] * v[1] - u[1] * v[0]) * w[2];
}

// The centroid lies strictly inside a tet that is not flat, so it must be behind each outward
// face; the orientation checks rely on that.
std::array<double, 3> centroid(const std::vector<double>& P, const int32_t* tet) {
    std::array<double, 3> c{0, 0, 0};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) c[k] += P[3 * size_t(tet[i]) + k] / 4;
    return c;
}

// Nodes 0..3 a unit corner tet, node 4 below the face (0, 1, 2).
const std::vector<double> kFiveNodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.3, 0.3, -1};

TEST(ExtractFaces, EmptyTetListClearsTheOutput) {
    // Starts filled, so the test tells clearing the vector from leaving it untouched.
    std::vector<int32_t> faces = {7, 7, 7};
    tn::extract_faces({}, {}, {}, faces);
    EXPECT_TRUE(faces.empty());
}

TEST(ExtractFaces, OneTetGivesFourOutwardFaces) {
    const std::vector<int32_t> tets = {0, 1, 2, 3};
    // Swapping two nodes reverses the tet's orientation. Both orders must give outward faces, so
    // the result cannot depend on how the tet was wound.
    for (const std::vector<int32_t>& tet : {tets, std::vector<int32_t>{1, 0, 2, 3}}) {
        std::vector<int32_t> faces;
        tn::extract_faces(tet, {5}, kFiveNodes, faces);
        auto rec = records(faces);
        ASSERT_EQ(rec.size(), 4u);
        const auto c = centroid(kFiveNodes, tet.data());
        for (const Rec& r : rec) {
            EXPECT_EQ(r[3], 5);
            // 0 as the other label stands for the outside of the mesh.
            EXPECT_EQ(r[4], 0);
            EXPECT_LT(side(kFiveNodes, r[0], r[1], r[2], c), 0) << "normal points into the tet";
        }
    }
}

TEST(ExtractFaces, TwoLabelsShareOneInterfaceFaceWrittenFromTheLargerLabel) {
    const std::vector<int32_t> tets = {0, 1, 2, 3, 0, 2, 1, 4};
    std::vector<int32_t> faces;
    tn::extract_faces(tets, {1, 2}, kFiveNodes, faces);
    auto rec = records(faces);
    // Two tets have 8 faces between them; the shared one is written once, which leaves 7.
    ASSERT_EQ(rec.size(), 7u);
    int shared = 0;
    for (const Rec& r : rec) {
        // A set compares the nodes whatever their order, since the written winding is what the
        // check below examines.
        std::set<int32_t> tri = {r[0], r[1], r[2]};
        if (tri == std::set<int32_t>{0, 1, 2}) {
            ++shared;
            EXPECT_EQ(r[3], 2);
            EXPECT_EQ(r[4], 1);
            // Out of the label-2 tet (node 4 side), towards node 3.
            EXPECT_GT(side(kFiveNodes, r[0], r[1], r[2], at(kFiveNodes, 3)), 0);
        } else {
            EXPECT_EQ(r[4], 0);
        }
    }
    EXPECT_EQ(shared, 1);
    // Records come in increasing order of their smallest node id.
    for (size_t i = 1; i < rec.size(); ++i)
        EXPECT_LE(std::min({rec[i - 1][0], rec[i - 1][1], rec[i - 1][2]}),
                  std::min({rec[i][0], rec[i][1], rec[i][2]}));

    // The same vector is passed again: its 7 old records must be replaced, not appended to. With
    // equal labels both copies of the shared face go, 8 - 2 = 6.
    tn::extract_faces(tets, {3, 3}, kFiveNodes, faces);
    EXPECT_EQ(records(faces).size(), 6u) << "a face inside one region is not written";

    // Labels compare as signed integers.
    tn::extract_faces(tets, {-1, 3}, kFiveNodes, faces);
    // An unsigned comparison would make -1 the larger label and write the pair the other way
    // round.
    for (const Rec& r : records(faces))
        if (std::set<int32_t>{r[0], r[1], r[2]} == std::set<int32_t>{0, 1, 2}) {
            EXPECT_EQ(r[3], 3);
            EXPECT_EQ(r[4], -1);
        }
}

TEST(ExtractFaces, FaceOfThreeTetsIsDecidedByItsFirstTwo) {
    // Three tets on face (0, 1, 2): labels 1, 2 decide; the third (label 2)
    // is never written and never taken as the other side.
    std::vector<double> P = kFiveNodes;
    // Node 5 is above face (0, 1, 2), on the same side as node 3, so the first and third tets
    // overlap.
    P.insert(P.end(), {0.2, 0.2, 2.0});
    const std::vector<int32_t> tets = {0, 1, 2, 3, 0, 2, 1, 4, 0, 1, 2, 5};
    std::vector<int32_t> faces;
    tn::extract_faces(tets, {1, 2, 2}, P, faces);
    int shared = 0;
    for (const Rec& r : records(faces))
        if (std::set<int32_t>{r[0], r[1], r[2]} == std::set<int32_t>{0, 1, 2}) {
            ++shared;
            EXPECT_EQ(r[3], 2);
            EXPECT_EQ(r[4], 1);
        }
    // One record, although the third tet's label also differs from the first's; a pairing of 1
    // with the third tet would raise this to 2.
    EXPECT_EQ(shared, 1);
    // Labels 2, 1, 2: the first slot is marked, its partner is the second.
    tn::extract_faces(tets, {2, 1, 2}, P, faces);
    for (const Rec& r : records(faces))
        if (std::set<int32_t>{r[0], r[1], r[2]} == std::set<int32_t>{0, 1, 2}) {
            EXPECT_EQ(r[3], 2);
            EXPECT_EQ(r[4], 1);
        }
}

TEST(ExtractFaces, DegenerateTetKeepsTetOrderAndOrientNodesDecide) {
    // Node 3 in the plane of face (0, 1, 2): that face stays in tet order.
    std::vector<double> flat = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    std::vector<int32_t> faces;
    tn::extract_faces({0, 1, 2, 3}, {1}, flat, faces);
    bool found = false;
    // Compares position by position, not as a set, so a flipped (1, 3, 2) would not count.
    for (const Rec& r : records(faces))
        if (r[0] == 1 && r[1] == 2 && r[2] == 3) found = true;
    EXPECT_TRUE(found);

    // Moving node 3 through face (0, 1, 2) turns the tet over; with the old
    // positions as orient_nodes the written faces stay the same.
    std::vector<double> moved = kFiveNodes;
    // Index 11 is 3 * 3 + 2, the z of node 3, which goes from 1 to -1.
    moved[11] = -1.0;
    std::vector<int32_t> a, b;
    tn::extract_faces({0, 1, 2, 3}, {1}, kFiveNodes, a);
    tn::extract_faces({0, 1, 2, 3}, {1}, moved, b, &kFiveNodes);
    EXPECT_EQ(a, b);
    // Without orient_nodes the moved positions decide what is outward, so the winding changes.
    tn::extract_faces({0, 1, 2, 3}, {1}, moved, b);
    EXPECT_NE(a, b);
}

// A block of n^3 cubes of six tets each, random labels 1..3 per cube.
tn::Mesh labelled_block(int n, unsigned seed) {
    // The lambda holds the generator by reference, so successive cubes draw successive values, and
    // a fixed seed gives the same block on each run. The + 1 keeps labels off 0, which marks the
    // outside in the face records.
    std::mt19937 rng(seed);
    return kor_check_fixture::labelled_block(n, [&](int, int, int) { return int32_t(rng() % 3) + 1; });
}

TEST(ExtractFaces, RegionSurfacesOfALabelledBlockAreClosedAndMatchABruteForceCount) {
    const tn::Mesh m = labelled_block(5, 20261214u);
    std::vector<int32_t> faces;
    tn::extract_faces(m.tets, m.tet_labels, m.nodes, faces);

    // Reference: every face keyed by its sorted nodes, with the labels on it.
    std::map<std::array<int32_t, 3>, std::vector<std::pair<int32_t, size_t>>> ref;
    // Row i holds the three corners other than i, that is the face opposite corner i.
    const int corner[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    for (size_t t = 0; t < m.tet_labels.size(); ++t)
        for (const auto& f : corner) {
            std::array<int32_t, 3> key = {m.tets[4 * t + f[0]], m.tets[4 * t + f[1]], m.tets[4 * t + f[2]]};
            // Neighbouring tets list a shared face in different orders; sorting gives both the
            // same key.
            std::sort(key.begin(), key.end());
            ref[key].push_back({m.tet_labels[t], t});
        }
    std::map<std::array<int32_t, 3>, std::pair<int32_t, int32_t>> want;
    for (const auto& [key, uses] : ref) {
        // One use means a boundary face, paired with 0. Two uses with equal labels get no entry,
        // since such a face is inside a region.
        if (uses.size() == 1) want[key] = {uses[0].first, 0};
        else if (uses[0].first != uses[1].first)
            want[key] = {std::max(uses[0].first, uses[1].first), std::min(uses[0].first, uses[1].first)};
    }
    std::map<std::array<int32_t, 3>, std::pair<int32_t, int32_t>> got;
    for (const Rec& r : records(faces)) {
        std::array<int32_t, 3> key = {r[0], r[1], r[2]};
        std::sort(key.begin(), key.end());
        // emplace does not overwrite, so second is false when the key is already there.
        EXPECT_TRUE(got.emplace(key, std::make_pair(r[3], r[4])).second) << "face written twice";
    }
    // Comparing whole maps catches missing faces, extra faces and wrong label pairs alike.
    EXPECT_EQ(got, want);

    // The region surfaces are closed: no open and no unclosed edges, and
    // neighbours never count as crossing.
    tn::Mesh surf = m;
    // The faces are built from the tets, so this has to come before the tets are cleared;
    // afterwards check_mesh sees a pure surface.
    tn::add_faces(surf);
    surf.tets.clear();
    surf.tet_labels.clear();
    const tn::MeshReport r = tn::check_mesh(surf);
    // An empty surface would pass the zero counts below without testing anything.
    EXPECT_GT(r.triangles, 0u);
    EXPECT_EQ(r.open_edges, 0u);
    EXPECT_EQ(r.unclosed_edges, 0u);
    EXPECT_EQ(r.self_intersections, 0u);
    EXPECT_FALSE(tn::has_problems(r));
}

TEST(NodeCompaction, KeepsUsedNodesInOrderWithTheirPerNodeLists) {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    m.tris = {0, 2, 3};
    m.node_labels = {10, 11, 12, 13};
    m.node_types = {1, 2};  // wrong length: dropped
    m.node_partners = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    tn::Mesh unchanged = m;
    // These triangles use all four nodes, so compaction has nothing to remove and must leave ids
    // and positions alone.
    unchanged.tris = {0, 1, 2, 3, 1, 2};
    tn::Mesh u = unchanged;
    tn::compact_nodes(u);
    EXPECT_EQ(u.nodes, unchanged.nodes);
    EXPECT_EQ(u.tris, unchanged.tris);

    // Node 1 is unused. Nodes 0, 2, 3 become 0, 1, 2, and the triangle is rewritten to match.
    tn::compact_nodes(m);
    EXPECT_EQ(m.nodes, (std::vector<double>{0, 0, 0, 2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(m.tris, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(m.node_labels, (std::vector<int32_t>{10, 12, 13}));
    EXPECT_TRUE(m.node_types.empty());
    // Three values per node move along with their node; the values themselves are not renumbered,
    // so 2 and 3 stay.
    EXPECT_EQ(m.node_partners, (std::vector<int32_t>{0, 0, 0, 2, 2, 2, 3, 3, 3}));

    // With no elements at all, no node is in use and everything goes.
    tn::Mesh points;
    points.nodes = {1, 2, 3};
    points.node_labels = {4};
    tn::compact_nodes(points);
    EXPECT_TRUE(points.nodes.empty());
    EXPECT_TRUE(points.node_labels.empty());
}

TEST(RegionFaces, AddFacesReplacesTrianglesAndTheSurfaceSequenceDropsInnerNodes) {
    // The random labels are overwritten below. In a block 4 cubes wide, cube (1, 1, 1) has index 1
    // + 4 + 16 = 21, and with six tets per cube it owns tets 126 to 131.
    tn::Mesh m = labelled_block(4, 7u);
    for (int32_t& l : m.tet_labels) l = 1;
    // Cube (1, 1, 1) gets label 2: its nodes stay, the other inner ones go.
    std::fill(m.tet_labels.begin() + 6 * 21, m.tet_labels.begin() + 6 * 22, 2);
    // A stale triangle that add_faces must replace.
    m.tris = {0, 1, 2};
    tn::add_faces(m);
    EXPECT_EQ(m.tri_labels.size(), 2 * (m.tris.size() / 3));
    // Tets also keep their nodes in use, so they must go before compaction. Of the 27 inner nodes,
    // 19 are then dropped.
    m.tets.clear();
    m.tet_labels.clear();
    tn::compact_nodes(m);
    // 5 x 5 x 5 lattice: 98 boundary nodes plus the 8 corners of that cube.
    EXPECT_EQ(m.nodes.size() / 3, 98u + 8u);

    tn::Mesh surface;
    surface.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    surface.tris = {0, 1, 2};
    surface.tri_labels = {1, 0};
    // With no tets there are no faces to extract, so the existing triangles are replaced by
    // nothing.
    tn::add_faces(surface);
    EXPECT_TRUE(surface.tris.empty());
    EXPECT_TRUE(surface.tri_labels.empty());

    tn::Mesh unlabelled;
    unlabelled.nodes = kFiveNodes;
    unlabelled.tets = {0, 1, 2, 3, 0, 2, 1, 4};
    tn::add_faces(unlabelled);
    // Without tet labels both tets count as region 1, so the shared face is dropped: 6 faces of 3
    // nodes.
    ASSERT_EQ(unlabelled.tris.size(), 18u);
    for (size_t i = 0; i < unlabelled.tri_labels.size(); i += 2) {
        EXPECT_EQ(unlabelled.tri_labels[i], 1);
        EXPECT_EQ(unlabelled.tri_labels[i + 1], 0);
    }
}

TEST(WorldTransforms, RoundTripAndSingularAffine) {
    tn::LabelVolume vol;
    vol.voxel_size = {0.5, 2.0, 1.5};
    // Row by row, with the x and y axes swapped, so mixing up rows and columns shows in the
    // results.
    vol.affine = {0, -0.5, 0, 10, 2.0, 0, 0, -20, 0, 0.1, 1.5, 3, 0, 0, 0, 1};
    const std::vector<float> grid = {1, 2, 3, -4.5f, 0, 7.25f, 100, 200, 300};
    std::vector<double> world;
    // Grid positions are divided by the voxel size before the affine applies: (1, 2, 3) / (0.5, 2,
    // 1.5) = (2, 1, 2), which maps to (9.5, -16, 6.1).
    tn::grid_to_world(vol, grid, world);
    ASSERT_EQ(world.size(), 9u);
    // Node 0: voxel (2, 1, 2) -> rows of A.
    EXPECT_DOUBLE_EQ(world[0], -0.5 * 1 + 10);
    EXPECT_DOUBLE_EQ(world[1], 2.0 * 2 - 20);
    EXPECT_DOUBLE_EQ(world[2], 0.1 * 1 + 1.5 * 2 + 3);
    std::vector<float> back;
    tn::world_to_nodes(vol, world, back);
    ASSERT_EQ(back.size(), grid.size());
    // The tolerance grows with the value because the nodes are floats; at 300 it is about 0.03.
    for (size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(back[i], grid[i], 1e-4 * (1 + std::fabs(grid[i])));

    // 7 floats are 2 nodes; fewer than 3 world values give nothing.
    tn::grid_to_world(vol, std::vector<float>(7, 1.0f), world);
    EXPECT_EQ(world.size(), 6u);
    tn::world_to_nodes(vol, {1.0, 2.0}, back);
    EXPECT_TRUE(back.empty());

    tn::LabelVolume singular;
    // The determinant is tiny but not zero, so a comparison with exact zero would let this affine
    // through.
    singular.affine = {1e-101, 0, 0, 0, 0, 1e-100, 0, 0, 0, 0, 1e-100, 0, 0, 0, 0, 1};  // det 1e-301
    std::vector<float> keep = {9};
    try {
        tn::world_to_nodes(singular, {1, 2, 3}, keep);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the image affine is singular");
    }
    // The exception must come before the output is touched.
    EXPECT_EQ(keep, std::vector<float>{9});
}

TEST(WorldTransforms, MeshFacesOfAPipelineResultAreOrientedOnThePositionsBeforeSmoothing) {
    tn::LabelVolume vol;
    vol.voxel_size = {2, 2, 2};
    vol.affine = {-1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // mirrors x
    tn::TetOut out;
    out.P = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2};
    out.tets = {0, 1, 2, 3};
    out.labels = {4};
    std::vector<double> world;
    // Node 1 at (2, 0, 0) is voxel (1, 0, 0), and -1 + 5 gives x = 4.
    tn::nodes_to_world(vol, out, world);
    EXPECT_EQ(world, (std::vector<double>{5, 0, 0, 4, 0, 0, 5, 1, 0, 5, 0, 1}));
    std::vector<int32_t> before, after;
    tn::extract_mesh_faces(vol, out, world, before);
    ASSERT_EQ(before.size(), 20u);

    // Smoothing moved node 3 through the opposite face; P0 keeps the old place.
    out.P0 = out.P;
    out.P[11] = -2;
    tn::nodes_to_world(vol, out, world);
    tn::extract_mesh_faces(vol, out, world, after);
    EXPECT_EQ(after, before);
    // With P0 empty, the current positions orient the faces, so the turned tet gives a different
    // winding.
    out.P0.clear();
    tn::extract_mesh_faces(vol, out, world, after);
    EXPECT_NE(after, before);
}

TEST(TetQuality, RegularFlatAndInvertedTets) {
    // With this s all six edges have length 2, so every dihedral angle is acos(1/3), about 70.53
    // degrees.
    const double s = 1.0 / std::sqrt(2.0);
    const double reg[4][3] = {{1, 0, -s}, {-1, 0, -s}, {0, 1, s}, {0, -1, s}};
    double dih, jl, vol;
    const double* p[4] = {reg[0], reg[1], reg[2], reg[3]};
    tn::tet_quality(p, dih, jl, vol);
    EXPECT_NEAR(jl, 1.0, 1e-12);
    EXPECT_NEAR(dih, std::acos(1.0 / 3.0) * 180.0 / M_PI, 1e-9);
    EXPECT_NEAR(vol, 8.0 * s / 6.0 * 1.0, 1e-12);  // |det| / 6

    double dih2, jl2, vol2;
    // Swapping two corners changes the sign of the determinant; all three figures, the volume
    // included, must ignore it.
    const double* q[4] = {reg[1], reg[0], reg[2], reg[3]};
    tn::tet_quality(q, dih2, jl2, vol2);
    EXPECT_DOUBLE_EQ(dih2, dih);
    EXPECT_DOUBLE_EQ(jl2, jl);
    EXPECT_DOUBLE_EQ(vol2, vol);

    // The corners of a unit square, so the four points are distinct but span no volume.
    const double flat[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const double* f[4] = {flat[0], flat[1], flat[2], flat[3]};
    tn::tet_quality(f, dih, jl, vol);
    EXPECT_EQ(vol, 0.0);
    EXPECT_EQ(jl, 0.0);
    EXPECT_LT(dih, 1e-6);

    const double point[3] = {2, 2, 2};
    // All edges have length zero here; a division by them would give NaN, which fails the equality
    // checks.
    const double* same[4] = {point, point, point, point};
    tn::tet_quality(same, dih, jl, vol);
    EXPECT_EQ(jl, 0.0);
    EXPECT_EQ(vol, 0.0);
}

}  // namespace

// Slivers at the region surfaces: 3-2 flips of a hand-made flat sliver on an
// interface (moved off it, kept inside one label, refused where the result
// would not conform), and the whole step on the tets of a real pass (a crop
// of JHU): far fewer slivers, no tet turned over (exact orientation), no
// face between two labels that its nodes do not carry, label volumes kept,
// the same result on one thread and on many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "block_mesh.h"
#include "dimple_mesh.h"
#include "pool/parallel_for.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/kor_interface_slivers.h"
#include "tetra/kor_tess.h"

namespace {

// Tets whose exact orientation is not the kit's (negative determinant).
size_t not_negative(const tn::TetOut& m) {
    size_t bad = 0;
    for (size_t t = 0; t < m.labels.size(); ++t) bad += tess_test::cgal_orientation(m.P, m.tets, t) != -1;
    return bad;
}

// Faces between two labels (label 0 for a face of one tet) with a node that
// is interior or does not carry both labels.
size_t nonconforming_faces(const tn::Nodes& nodes, const tn::TetOut& m) {
    std::map<std::array<int32_t, 3>, std::vector<int32_t>> faces;
    for (size_t t = 0; t < m.labels.size(); ++t)
        for (int k = 0; k < 4; ++k) {
            std::array<int32_t, 3> f;
            int n = 0;
            for (int c = 0; c < 4; ++c)
                if (c != k) f[size_t(n++)] = m.tets[4 * t + size_t(c)];
            std::sort(f.begin(), f.end());
            faces[f].push_back(m.labels[t]);
        }
    size_t bad = 0;
    for (const auto& [f, labels] : faces) {
        const int32_t a = labels[0], b = labels.size() > 1 ? labels[1] : 0;
        if (a == b) continue;
        for (int32_t v : f) {
            int32_t set[4];
            const int n = tn::node_label_set(nodes, size_t(v), set);
            const bool both = std::count(set, set + n, a) > 0 && std::count(set, set + n, b) > 0;
            if (nodes.typ[size_t(v)] == 0 || !both) {
                ++bad;
                break;
            }
        }
    }
    return bad;
}

std::map<int32_t, double> sliver_label_volumes(const tn::TetOut& m) {
    std::map<int32_t, double> vol;
    for (size_t t = 0; t < m.labels.size(); ++t) vol[m.labels[t]] += std::fabs(tess_test::tet_det(m.P, m.tets, t)) / 6;
    return vol;
}

// Six nodes around a flat sliver (u, v, a, b) whose edge u-v lies delta above
// the plane z = 0 and whose edge a-b lies delta below it; tets above the
// sliver's faces at u-v share the apex p = (0, 0, 1), tets below its faces
// at a-b the apex q = (0, 0, -1), labelled 1 and 4 (so that the edge a-b,
// with two labels beside the sliver, is never flipped). Each tet is turned
// to the kit's orientation.
enum Node { U, V, A, B, P, Q };

struct Fixture {
    tn::Nodes nodes;
    tn::TetOut mesh;
};

Fixture flat_sliver(double delta, int32_t sliver, int32_t above1, int32_t above2, bool u_carries_above) {
    Fixture f;
    const float d = float(delta);
    f.nodes.P = {-1, 0, d, 1, 0, d, 0, -1, -d, 0, 1, -d, 0, 0, 1, 0, 0, -1};
    // u, v, a, b: corners of labels 1, 2, 4 and the exterior; p on 2|4|0; q on 1|4|0
    f.nodes.lab = {1, 1, 1, 1, 2, 1};
    f.nodes.typ = {3, 3, 3, 3, 2, 2};
    f.nodes.part = {2, 4, 2, 4, 2, 4, 2, 4, 4, 0, 4, 0};
    f.nodes.part3 = {0, 0, 0, 0, 0xFFFF, 0xFFFF};
    if (!u_carries_above) {  // u on 1|0 only
        f.nodes.typ[U] = 1;
        f.nodes.part[2 * U] = 0;
        f.nodes.part[2 * U + 1] = 0xFFFF;
    }
    const int32_t tets[5][4] = {{U, V, A, B}, {U, V, B, P}, {U, V, A, P}, {A, B, U, Q}, {A, B, V, Q}};
    const int32_t labels[5] = {sliver, above1, above2, 1, 4};
    f.mesh.P = f.nodes.P;
    for (int t = 0; t < 5; ++t) {
        f.mesh.tets.insert(f.mesh.tets.end(), tets[t], tets[t] + 4);
        f.mesh.labels.push_back(labels[t]);
        if (tess_test::tet_det(f.mesh.P, f.mesh.tets, size_t(t)) > 0) std::swap(f.mesh.tets[4 * size_t(t)], f.mesh.tets[4 * size_t(t) + 1]);
    }
    return f;
}

std::vector<std::array<int32_t, 5>> sorted_tets(const tn::TetOut& m) {
    std::vector<std::array<int32_t, 5>> out;
    for (size_t t = 0; t < m.labels.size(); ++t) {
        std::array<int32_t, 5> e{};
        std::copy_n(&m.tets[4 * t], 4, e.begin());
        std::sort(e.begin(), e.begin() + 4);
        e[4] = m.labels[t];
        out.push_back(e);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SurfaceSlivers, FlatSliverFlips) {
    const struct {
        const char* name;
        double delta;
        int32_t sliver, above1, above2;
        bool u_carries_above;
        uint64_t flips, relabelled;
    } cases[] = {
        {"on the 1|2 interface: moved into label 2", 0.02, 1, 2, 2, true, 1, 1},
        {"inside label 2", 0.02, 2, 2, 2, true, 1, 0},
        {"the tets above carry two labels", 0.02, 1, 2, 4, true, 0, 0},
        {"u does not carry label 2", 0.02, 1, 2, 2, false, 0, 0},
        {"not a sliver", 0.6, 1, 2, 2, true, 0, 0},
    };
    for (const auto& c : cases) {
        Fixture f = flat_sliver(c.delta, c.sliver, c.above1, c.above2, c.u_carries_above);
        const auto before = sorted_tets(f.mesh);
        const auto vol = sliver_label_volumes(f.mesh);
        const size_t bad = nonconforming_faces(f.nodes, f.mesh);
        uint64_t relabelled = 0;
        EXPECT_EQ(tn::flip_surface_slivers(f.nodes, f.mesh, relabelled), c.flips) << c.name;
        EXPECT_EQ(relabelled, c.relabelled) << c.name;
        EXPECT_EQ(not_negative(f.mesh), 0u) << c.name;
        EXPECT_LE(nonconforming_faces(f.nodes, f.mesh), bad) << c.name;
        if (c.flips == 0) {
            EXPECT_EQ(sorted_tets(f.mesh), before) << c.name;
            continue;
        }
        // the shell of u-v becomes the two tets over a, b, p, labelled as
        // the tets above; the tets below stay
        const auto after = sorted_tets(f.mesh);
        const std::vector<std::array<int32_t, 5>> expected = {
            {U, A, B, P, c.above1}, {U, A, B, Q, 1}, {V, A, B, P, c.above1}, {V, A, B, Q, 4}};
        EXPECT_EQ(after, expected) << c.name;
        // the sliver's volume goes to the label above; the whole is kept
        const double sliver_volume = vol.at(1) - sliver_label_volumes(f.mesh).at(1);
        double total_before = 0, total_after = 0;
        for (const auto& [l, v] : vol) total_before += v;
        for (const auto& [l, v] : sliver_label_volumes(f.mesh)) total_after += v;
        EXPECT_NEAR(total_after, total_before, 1e-6) << c.name;
        EXPECT_NEAR(sliver_volume, c.sliver == 1 ? 4.0 * c.delta / 3.0 : 0.0, 1e-6) << c.name;
    }
}

tn::TetOut run_step(const tess_test::Scene& s, tn::TetOut out, tn::Nodes& nodes, tn::SurfaceSliverStats& stats,
                    int threads) {
    tn::pool::set_default_threads(threads);
    stats = tn::smooth_surface_slivers(s.grid, nodes, out, 4);
    tn::pool::set_default_threads(0);
    return out;
}

using tess_test::worst_angle;

size_t slivers(const tn::TetOut& m, double below) {
    size_t n = 0;
    for (size_t t = 0; t < m.labels.size(); ++t) n += worst_angle(m.P, m.tets, t) < below;
    return n;
}

// A shell of tets (u, v, ring i, ring i + 1) around the edge u = (0, 0, 1),
// v = (0, 0, -1), ring nodes at (r cos a, r sin a, 0) for (a degrees, r);
// closed (the last tet joins the last ring node to the first) when there
// are as many tets as ring nodes. The shell is the whole mesh: every node
// carries the labels of its tets and the exterior, except that node
// `stranger` carries label 3 in place of label 1.
// `island`: corners of one more tet of label 1 apart from the shell, as
// (x, y, z) after the ring nodes.
Fixture edge_shell(const std::vector<std::array<double, 2>>& ring, const std::vector<int32_t>& labels,
                   int stranger = -1, const std::vector<std::array<float, 3>>& island = {}) {
    Fixture f;
    const int m = int(ring.size()), n = int(labels.size());
    f.nodes.P = {0, 0, 1, 0, 0, -1};
    for (const auto& [a, r] : ring)
        f.nodes.P.insert(f.nodes.P.end(), {float(r * std::cos(a * M_PI / 180)), float(r * std::sin(a * M_PI / 180)), 0.f});
    for (const auto& p : island) f.nodes.P.insert(f.nodes.P.end(), p.begin(), p.end());
    std::vector<std::vector<int32_t>> carried(size_t(m + 2) + island.size(), std::vector<int32_t>{0});
    std::vector<std::array<int32_t, 5>> tets;
    for (int i = 0; i < n; ++i) tets.push_back({0, 1, 2 + i, 2 + (i + 1) % m, labels[size_t(i)]});
    if (!island.empty()) tets.push_back({m + 2, m + 3, m + 4, m + 5, 1});
    for (size_t i = 0; i < tets.size(); ++i) {
        const auto& tet = tets[i];
        f.mesh.tets.insert(f.mesh.tets.end(), tet.begin(), tet.begin() + 4);
        f.mesh.labels.push_back(tet[4]);
        if (tess_test::tet_det(f.nodes.P, f.mesh.tets, i) > 0) std::swap(f.mesh.tets[4 * i], f.mesh.tets[4 * i + 1]);
        for (int k = 0; k < 4; ++k) {
            auto& c = carried[size_t(tet[size_t(k)])];
            if (std::count(c.begin(), c.end(), tet[4]) == 0) c.push_back(tet[4]);
        }
    }
    if (stranger >= 0) std::replace(carried[size_t(stranger)].begin(), carried[size_t(stranger)].end(), 1, 3);
    for (auto& c : carried) {  // own label first, then its partners
        std::rotate(c.begin(), c.begin() + 1, c.end());
        f.nodes.lab.push_back(c[0]);
        f.nodes.typ.push_back(uint8_t(c.size() - 1));
        auto at = [&](size_t k) { return uint16_t(k < c.size() ? c[k] : 0xFFFF); };
        f.nodes.part.insert(f.nodes.part.end(), {at(1), at(2)});
        f.nodes.part3.push_back(at(3));
    }
    f.mesh.P = f.nodes.P;
    return f;
}

// The label of each tet holding face (a, b, c).
std::vector<int32_t> face_labels(const tn::TetOut& m, int32_t a, int32_t b, int32_t c) {
    std::vector<int32_t> out;
    for (size_t t = 0; t < m.labels.size(); ++t) {
        const int32_t* q = &m.tets[4 * t];
        if (std::count(q, q + 4, a) + std::count(q, q + 4, b) + std::count(q, q + 4, c) == 3) out.push_back(m.labels[t]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SurfaceSlivers, EdgeRemovalKeepsTheRegionSurfaces) {
    // Ring nodes 2..7; the shell's worst angle is 11.42 degrees, in tet
    // (u, v, 3, 4). Best worst angles after removal, from an independent
    // dynamic programme over the ring (numpy, triangles turned over
    // excluded): 37.66 inside one region, 21.66 when the ring is cut between
    // nodes 2 and 5 (the plane y = 0 holds u, v, node 2 and node 5, so the
    // interface or boundary moved there sweeps no volume).
    const std::vector<std::array<double, 2>> ring = {{0, 1}, {80, 1}, {100, 0.3}, {180, 1}, {240, 1}, {300, 1}};
    std::vector<std::array<double, 2>> bent = ring;
    bent[3] = {210, 1};  // removal would give 18.48 degrees, but the wedge (u, v, 2, 5) is 12 % of the shell
    std::vector<std::array<double, 2>> open_past_half(ring.begin(), ring.begin() + 4);
    open_past_half[3] = {185, 1};  // removal gives 25.19 degrees; the mesh grows by the wedge (u, v, 2, 5)
    // The wedge, in the plane z = 0, is the thin triangle between the centre,
    // node 2 at (1, 0) and node 5 at (cos 185, sin 185): below the x axis,
    // above their chord (y = -0.035 at x = 0.2). Its volume is
    // |(v - u) . (n2 x n5)| / 6 = sin(5 deg) / 3. An island tet with an edge
    // at x = 0.2 from z = -0.9 to 0.9 (outside the wedge at its ends) lies
    // across the wedge at y = -0.02 and just past it at y = -0.05.
    auto island = [](float y) {
        return std::vector<std::array<float, 3>>{{0.2f, y, -0.9f}, {0.2f, y, 0.9f}, {0.2f, -1, 0}, {0.5f, -1, 0.2f}};
    };
    const double wedge_volume = std::sin(5 * M_PI / 180) / 3;
    // Where no removal is made, the sliver still caps a shallow dent of the
    // shell's boundary (both its exterior faces meet at 164 degrees) and is
    // peeled when its other two faces conform as boundary faces.
    const struct {
        const char* name;
        std::vector<std::array<double, 2>> ring;
        std::vector<int32_t> labels;
        int stranger;
        uint64_t removed, across, boundary, peeled;
        double worst;
        std::vector<std::array<float, 3>> island;
        uint64_t grown = 0, refused = 0;
        bool growth = true;  // boundary removals may grow the mesh
    } cases[] = {
        {"inside one region", ring, {1, 1, 1, 1, 1, 1}, -1, 1, 0, 0, 0, 37.66, {}},
        {"an interface through the edge", ring, {1, 1, 1, 2, 2, 2}, -1, 1, 1, 0, 0, 21.66, {}},
        {"a boundary edge", {ring.begin(), ring.begin() + 4}, {1, 1, 1}, -1, 1, 0, 1, 0, 21.66, {}},
        {"a boundary edge whose removal grows the mesh into free space", open_past_half, {1, 1, 1}, -1, 1, 0, 1, 0,
         25.19, {}, 1, 0},
        {"the growth passes an island just past the wedge", open_past_half, {1, 1, 1}, -1, 1, 0, 1, 0, 25.19,
         island(-0.05f), 1, 0},
        {"the growth would cross an island across a narrow gap: peeled instead", open_past_half, {1, 1, 1}, -1, 0,
         0, 0, 1, 0, island(-0.02f), 0, 1},
        {"growth switched off", open_past_half, {1, 1, 1}, -1, 0, 0, 0, 1, 0, {}, 0, 0, false},
        {"the interface would sweep a volume", bent, {1, 1, 1, 2, 2, 2}, -1, 0, 0, 0, 1, 0, {}},
        {"three label blocks on the ring", ring, {1, 1, 2, 2, 3, 3}, -1, 0, 0, 0, 1, 0, {}},
        {"a ring node does not carry the label", ring, {1, 1, 1, 1, 1, 1}, 3, 0, 0, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        Fixture f = edge_shell(c.ring, c.labels, c.stranger, c.island);
        auto before = sorted_tets(f.mesh);
        const auto vol = sliver_label_volumes(f.mesh);
        const size_t bad = nonconforming_faces(f.nodes, f.mesh);
        tn::SurfaceSliverStats stats;
        EXPECT_EQ(tn::remove_sliver_edges(f.nodes, f.mesh, stats, c.growth), c.removed + c.peeled) << c.name;
        EXPECT_EQ(stats.grown, c.grown) << c.name;
        EXPECT_EQ(stats.growth_refused, c.refused) << c.name;
        EXPECT_EQ(stats.edges_removed, c.removed) << c.name;
        EXPECT_EQ(stats.edges_across, c.across) << c.name;
        EXPECT_EQ(stats.edges_boundary, c.boundary) << c.name;
        EXPECT_EQ(stats.peeled, c.peeled) << c.name;
        EXPECT_EQ(not_negative(f.mesh), 0u) << c.name;
        if (c.removed == 0) {  // unchanged, but for the peeled sliver (u, v, 3, 4)
            const std::array<int32_t, 5> sliver = {0, 1, 3, 4, c.labels[1]};
            if (c.peeled > 0) before.erase(std::find(before.begin(), before.end(), sliver));
            EXPECT_EQ(sorted_tets(f.mesh), before) << c.name;
            EXPECT_LE(nonconforming_faces(f.nodes, f.mesh), bad) << c.name;
            continue;
        }
        const int ring_nodes = int(c.ring.size());
        EXPECT_EQ(f.mesh.labels.size(), size_t(2 * ring_nodes - 4) + (c.island.empty() ? 0 : 1)) << c.name;
        EXPECT_TRUE(face_labels(f.mesh, 0, 1, 2).empty() && face_labels(f.mesh, 0, 1, 3).empty()) << c.name;
        double worst = 180;
        for (size_t t = 0; t < f.mesh.labels.size(); ++t)
            if (f.mesh.tets[4 * t] < ring_nodes + 2) worst = std::min(worst, worst_angle(f.mesh.P, f.mesh.tets, t));
        EXPECT_NEAR(worst, c.worst, 0.05) << c.name;
        EXPECT_LE(nonconforming_faces(f.nodes, f.mesh), bad) << c.name;
        const auto vol_after = sliver_label_volumes(f.mesh);
        EXPECT_EQ(vol_after.size(), vol.size()) << c.name;
        for (const auto& [l, v] : vol)
            EXPECT_NEAR(vol_after.at(l), v + (c.grown > 0 ? wedge_volume : 0.0), 1e-5) << c.name << ", label " << l;
        // every face of the old shell away from the edge keeps its label
        for (size_t i = 0; i < c.labels.size(); ++i)
            for (int32_t apex : {0, 1}) {
                const int32_t a = int32_t(2 + i), b = int32_t(2 + (i + 1) % size_t(ring_nodes));
                EXPECT_EQ(face_labels(f.mesh, apex, a, b), std::vector<int32_t>{c.labels[i]}) << c.name << ", face " << i;
            }
        if (c.across > 0)  // the interface now runs through nodes 2 and 5
            for (int32_t apex : {0, 1}) EXPECT_EQ(face_labels(f.mesh, apex, 2, 5), (std::vector<int32_t>{1, 2})) << c.name;
    }
}

TEST(SurfaceSlivers, StepOnARealPassKeepsTheMeshSoundAndRemovesSlivers) {
    const auto s = tess_test::jhu_checked_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    ASSERT_EQ(not_negative(r.out), 0u);
    const size_t bad = nonconforming_faces(s->nodes, r.out);
    const size_t before10 = slivers(r.out, 10);
    const auto vol = sliver_label_volumes(r.out);

    tn::Nodes nodes = s->nodes, nodes1 = s->nodes;
    tn::SurfaceSliverStats stats, stats1;
    const tn::TetOut out = run_step(*s, r.out, nodes, stats, 0);
    const tn::TetOut out1 = run_step(*s, r.out, nodes1, stats1, 1);
    EXPECT_EQ(out.P, nodes.P);
    EXPECT_TRUE(out.P == out1.P && out.tets == out1.tets && out.labels == out1.labels)
        << "one thread and many differ";

    EXPECT_GT(stats.surface_moves + stats.junction_moves, 0u);
    EXPECT_GT(stats.flips, 0u);
    EXPECT_EQ(not_negative(out), 0u);
    EXPECT_LE(nonconforming_faces(nodes, out), bad);
    const size_t after10 = slivers(out, 10);
    EXPECT_GT(before10, 50u);  // the crop's raw pass has slivers to remove
    EXPECT_LT(after10 * 4, before10) << before10 << " -> " << after10;
    // against the voxel volumes: no label's error grows by more than 1 % of
    // its volume, the summed error by more than 2 %
    std::map<int32_t, double> voxels;
    const double voxel = s->vol.voxel_size[0] * s->vol.voxel_size[1] * s->vol.voxel_size[2];
    for (uint16_t l : s->vol.labels)
        if (l != 0) voxels[l] += voxel;
    const auto vol_after = sliver_label_volumes(out);
    size_t compared = 0;
    double err_before = 0, err_after = 0;
    for (const auto& [l, v] : voxels) {
        const double b = vol.count(l) ? vol.at(l) : 0.0, a = vol_after.count(l) ? vol_after.at(l) : 0.0;
        err_before += std::fabs(b - v);
        err_after += std::fabs(a - v);
        if (v < 200) continue;  // a few tets: one flip is a large share
        ++compared;
        EXPECT_LE(std::fabs(a - v), std::fabs(b - v) + 0.01 * v) << "label " << l << ": " << b << " -> " << a << " of " << v;
    }
    EXPECT_LE(err_after, err_before * 1.02);
    EXPECT_GT(compared, 5u);
}

// An interface node of label 1 on the exterior boundary, pushed down into
// the block, slides back up along its interface to mend its slivers, unless
// the way is taken by another part of the boundary: a small island tet in
// the dimple above it, which its faces would otherwise sweep through.
TEST(SurfaceSlivers, BoundaryNodeSlidesOnlyWhereTheBoundaryLetsIt) {
    static const auto scene = tess_test::synthetic_scene(20, 20, 20, tess_test::slab);
    const float depth = 0.75f;
    const struct {
        const char* name;
        bool island;
    } cases[] = {{"free dimple", false}, {"island in the dimple", true}};
    for (const auto& c : cases) {
        tess_test::Dimple d = tess_test::dimple(depth, {1, 2, 2}, 1, {0, 0xFFFF});
        tess_test::BlockMesh& b = d.b;
        const float z = c.island ? tess_test::add_island_in_dimple(d, depth) : d.start[2] - 0.8f * depth;
        const tn::TetOut before = b.mesh;
        ASSERT_LT(slivers(before, 15), before.labels.size()) << c.name;
        ASSERT_GT(slivers(before, 15), 0u) << c.name;
        ASSERT_EQ(tess_test::boundary_crossings(before), 0u) << c.name;

        const tn::SurfaceSliverStats stats = tn::smooth_surface_slivers(scene->grid, b.nodes, b.mesh, 1);

        EXPECT_EQ(not_negative(b.mesh), 0u) << c.name;
        EXPECT_EQ(tess_test::boundary_crossings(b.mesh), 0u) << c.name;
        const float* p = &b.nodes.P[3 * size_t(d.v)];
        if (!c.island) {  // up out of the dimple, past where the island sits
            EXPECT_GT(stats.surface_moves, 0u) << c.name;
            EXPECT_GT(p[2], z + 0.08f) << c.name;
        } else {  // stays under it
            EXPECT_LT(p[2], z) << c.name;
        }
    }
}

}  // namespace

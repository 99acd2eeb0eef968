// Relabel-and-fit cycles on a real pass of the JHU crop (label agreement and
// volumes measured in the test from the voxels themselves), the later fits
// confined to the nodes near the tets the relabelling changed, the switches, and the face links that peeling keeps up to date (checked
// against links found from a map of every face).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block_mesh.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_voxel_follow.h"

namespace {

// Three tets on the face (0, 1, 2): apexes 3 and 4 on either side, and a
// third apex 5 on the side of 3 (a crowded face), then the block's tets.
tn::TetOut crowded_fan() {
    tn::TetOut m;
    m.P = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2f, 0.2f, 1, 0.2f, 0.2f, -1, 0.3f, 0.3f, 2};
    m.tets = {0, 1, 2, 3, 0, 1, 2, 4, 0, 1, 2, 5, 0, 1, 3, 5};
    m.labels = {1, 1, 1, 1};
    return m;
}

TEST(MeshTopology, DroppedTetsLeaveTheLinksOfAFreshBuild) {
    const tess_test::BlockMesh block = tess_test::block_mesh(6, 5, 4, [](double, double, double) { return 1; });
    struct Case {
        const char* name;
        tn::TetOut mesh;
        bool (*gone)(size_t t, const tn::TetOut& m);
    };
    const Case cases[] = {
        {"nothing dropped", block.mesh, [](size_t, const tn::TetOut&) { return false; }},
        {"every seventh tet", block.mesh, [](size_t t, const tn::TetOut&) { return t % 7 == 3; }},
        {"the tets of node 0 and a slab",
         block.mesh,
         [](size_t t, const tn::TetOut& m) {
             for (int k = 0; k < 4; ++k)
                 if (m.tets[4 * t + size_t(k)] == 0 || m.P[3 * size_t(m.tets[4 * t + size_t(k)])] > 4.5f) return true;
             return false;
         }},
        {"every tet", block.mesh, [](size_t, const tn::TetOut&) { return true; }},
        {"a crowded face loses a tet", crowded_fan(), [](size_t t, const tn::TetOut&) { return t == 2; }},
        {"a crowded face keeps three", crowded_fan(), [](size_t t, const tn::TetOut&) { return t == 3; }},
    };
    for (const Case& c : cases) {
        tn::TetOut m = c.mesh;
        const size_t n = m.P.size() / 3;
        tn::sliver::MeshTopology topo(n, m);
        ASSERT_EQ(topo.nb, tess_test::links_by_face_map(m)) << c.name;
        std::vector<uint8_t> gone(m.labels.size());
        for (size_t t = 0; t < gone.size(); ++t) gone[t] = c.gone(t, m);
        tn::sliver::compact_tets(m, gone);
        topo.drop_tets(m, gone);
        const tn::sliver::MeshTopology fresh(n, m);
        EXPECT_EQ(topo.nb, tess_test::links_by_face_map(m)) << c.name;
        EXPECT_EQ(topo.start, fresh.start) << c.name;
        EXPECT_EQ(topo.items, fresh.items) << c.name;
    }
}

// The label of the crop's voxel nearest to c (voxel (i, j, k) centred at
// (i, j, k) times the voxel size), 0 outside.
int crop_voxel(const tn::LabelVolume& v, const double c[3]) {
    const int n[3] = {v.nx, v.ny, v.nz};
    long ijk[3];
    for (int a = 0; a < 3; ++a) {
        ijk[a] = std::lround(c[a] / v.voxel_size[size_t(a)]);
        if (ijk[a] < 0 || ijk[a] >= n[a]) return 0;
    }
    return v.labels[size_t(ijk[0] + v.nx * (ijk[1] + v.ny * ijk[2]))];
}

struct Fidelity {
    double agreement = 0;  // share of tets whose centroid voxel carries their label
    double worst_error = 0;  // largest |volume error| of a label with a tet, share of its voxels
    size_t labels = 0;
    size_t turned = 0;  // tets whose exact orientation is not the kit's (negative)
};

Fidelity measure(const tn::LabelVolume& v, const tn::TetOut& m) {
    Fidelity f;
    std::map<int32_t, double> voxels, vol;
    const double voxel = v.voxel_size[0] * v.voxel_size[1] * v.voxel_size[2];
    for (uint16_t l : v.labels)
        if (l != 0) voxels[l] += voxel;
    size_t agree = 0;
    for (size_t t = 0; t < m.labels.size(); ++t) {
        double c[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const size_t i = size_t(m.tets[4 * t + size_t(k)]);
            for (int a = 0; a < 3; ++a) c[a] += 0.25 * double(m.P[3 * i + size_t(a)]);
        }
        agree += crop_voxel(v, c) == m.labels[t];
        f.turned += tess_test::cgal_orientation(m.P, m.tets, t) != -1;
        vol[m.labels[t]] += std::fabs(tess_test::tet_det(m.P, m.tets, t)) / 6;
    }
    f.agreement = double(agree) / double(m.labels.size());
    for (const auto& [l, w] : vol) {
        f.worst_error = std::max(f.worst_error, std::fabs(w - voxels[l]) / voxels[l]);
        ++f.labels;
    }
    return f;
}

TEST(VoxelFollow, CyclesRaiseAgreementAndKeepTheVolumes) {
    const auto s = tess_test::jhu_checked_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    ASSERT_EQ(measure(s->vol, r.out).turned, 0u);
    const struct {
        const char* name;
        int cycles, early_rounds, rings;
    } cases[] = {
        {"one cycle", 1, 1, 2},
        {"four cycles, later fits near the changes (default)", 4, 1, 2},
        {"four cycles, every fit on every node to the end", 4, 8, -1},
    };
    std::map<std::string, Fidelity> by_case;
    for (const auto& c : cases) {
        tn::VoxelFollowParams params;
        params.relabel.peel = true;
        params.cycles = c.cycles;
        params.early_rounds = c.early_rounds;
        params.rings = c.rings;
        tn::Nodes nodes = s->nodes;
        tn::TetOut out = r.out;
        const tn::VoxelFollowStats stats = tn::follow_voxels(s->grid, nodes, out, params);
        const Fidelity f = measure(s->vol, out);
        by_case[c.name] = f;
        EXPECT_EQ(out.P, nodes.P) << c.name;
        EXPECT_GE(stats.cycles, 1) << c.name;
        EXPECT_LE(stats.cycles, c.cycles) << c.name;
        EXPECT_EQ(f.turned, 0u) << c.name;
        EXPECT_LE(f.worst_error, 0.005) << c.name;
        EXPECT_GT(f.labels, 5u) << c.name;
        if (stats.cycles < c.cycles) {  // ended early: a further relabelling finds nothing to change
            tn::TetOut again = out;
            const tn::VoxelRelabelStats more = tn::relabel_by_voxels(s->grid, again, params.relabel);
            EXPECT_EQ(more.relabelled + more.peeled, 0u) << c.name;
        }
        if (c.cycles == 1) continue;
        tn::Nodes nodes2 = s->nodes;
        tn::TetOut out2 = r.out;
        tn::follow_voxels(s->grid, nodes2, out2, params);
        EXPECT_EQ(out2.P, out.P) << c.name << ": a second run differs";
        EXPECT_EQ(out2.tets, out.tets) << c.name << ": a second run differs";
        EXPECT_EQ(out2.labels, out.labels) << c.name << ": a second run differs";
    }
    // the fit alone after one relabelling pushes surfaces into outside voxels;
    // the cycles hand those tets back, also when the later fits move only
    // the nodes near the tets handed back
    const double one = by_case[cases[0].name].agreement;
    for (const auto& c : cases)
        if (c.cycles > 1) EXPECT_GT(by_case[c.name].agreement, one + 0.005) << c.name << ": " << one << " -> " << by_case[c.name].agreement;
}

// `nodes` widened `rings` times: each time, every corner of a tet that has
// one of them joins them.
std::set<int32_t> ring_around(const tn::TetOut& m, std::set<int32_t> nodes, int rings) {
    for (int r = 0; r < rings; ++r) {
        std::set<int32_t> wider = nodes;
        for (size_t t = 0; t < m.labels.size(); ++t) {
            bool hit = false;
            for (int k = 0; k < 4; ++k) hit = hit || nodes.count(m.tets[4 * t + size_t(k)]) > 0;
            if (hit)
                for (int k = 0; k < 4; ++k) wider.insert(m.tets[4 * t + size_t(k)]);
        }
        nodes.swap(wider);
    }
    return nodes;
}

// The corners of the tets of `before` that `after` no longer has with the
// same label (relabelled or gone), matched by their sorted corners.
std::set<int32_t> corners_of_changed_tets(const tn::TetOut& before, const tn::TetOut& after) {
    auto key = [](const tn::TetOut& m, size_t t) {
        std::array<int32_t, 4> q;
        for (int k = 0; k < 4; ++k) q[size_t(k)] = m.tets[4 * t + size_t(k)];
        std::sort(q.begin(), q.end());
        return q;
    };
    std::map<std::array<int32_t, 4>, int32_t> label;
    for (size_t t = 0; t < after.labels.size(); ++t) label[key(after, t)] = after.labels[t];
    std::set<int32_t> out;
    for (size_t t = 0; t < before.labels.size(); ++t) {
        const auto it = label.find(key(before, t));
        if (it != label.end() && it->second == before.labels[t]) continue;
        for (int k = 0; k < 4; ++k) out.insert(before.tets[4 * t + size_t(k)]);
    }
    return out;
}

TEST(VoxelFollow, LaterFitsMoveOnlyNodesNearTheChangedTets) {
    const auto s = tess_test::jhu_checked_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    tn::VoxelFollowParams params;
    params.relabel.peel = true;
    params.interior_passes = 0;  // they move interior nodes anywhere
    params.early_rounds = params.fit.iterations;  // the first fit as the single cycle runs it
    tn::Nodes nodes1 = s->nodes;
    tn::TetOut one = r.out;
    params.cycles = 1;
    tn::follow_voxels(s->grid, nodes1, one, params);
    // what the second cycle's relabelling changes, found here from the tets
    tn::TetOut relabelled = one;
    tn::relabel_by_voxels(s->grid, relabelled, params.relabel);
    const std::set<int32_t> changed = corners_of_changed_tets(one, relabelled);
    ASSERT_FALSE(changed.empty());
    for (const int rings : {0, 1, 2}) {
        params.cycles = 2;
        params.rings = rings;
        tn::Nodes nodes = s->nodes;
        tn::TetOut two = r.out;
        const tn::VoxelFollowStats stats = tn::follow_voxels(s->grid, nodes, two, params);
        ASSERT_EQ(stats.cycles, 2) << rings;
        EXPECT_EQ(two.tets, relabelled.tets) << rings;
        EXPECT_EQ(two.labels, relabelled.labels) << rings;
        const std::set<int32_t> near = ring_around(one, changed, rings);
        size_t moved = 0, moved_far = 0;
        for (size_t i = 0; i < one.P.size() / 3; ++i) {
            const bool same = std::equal(&one.P[3 * i], &one.P[3 * i + 3], &two.P[3 * i]);
            moved += !same;
            moved_far += !same && near.count(int32_t(i)) == 0;
        }
        EXPECT_GT(moved, 0u) << rings;
        // with no ring, the corners of the changed tets alone (held by the
        // voxel box and the quality floor) leave a region about 1 % off, and
        // the fit is finished on every node
        if (rings > 0) EXPECT_EQ(moved_far, 0u) << rings << " rings: " << moved << " moved";
        EXPECT_LE(measure(s->vol, two).worst_error, 0.005) << rings;
    }
}

}  // namespace

// Slivers at the region surfaces: 3-2 flips of a hand-made flat sliver on an
// interface (moved off it, kept inside one label, refused where the result
// would not conform), and the whole step on the tets of a real pass (a crop
// of JHU): far fewer slivers, no tet turned over (exact orientation), no
// face between two labels that its nodes do not carry, label volumes kept,
// the same result on one thread and on many.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "block_mesh.h"
#include "pool/parallel_for.h"
#include "tess_fixture.h"
#include "tetra/kor_interface_slivers.h"
#include "tetra/kor_tess.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;

K::Point_3 point(const std::vector<float>& P, int32_t v) {
    return {double(P[3 * size_t(v)]), double(P[3 * size_t(v) + 1]), double(P[3 * size_t(v) + 2])};
}

// Tets whose exact orientation is not the kit's (negative determinant).
size_t not_negative(const tn::TetOut& m) {
    size_t bad = 0;
    for (size_t t = 0; t < m.labels.size(); ++t) {
        const int32_t* q = &m.tets[4 * t];
        bad += CGAL::orientation(point(m.P, q[0]), point(m.P, q[1]), point(m.P, q[2]), point(m.P, q[3])) !=
               CGAL::NEGATIVE;
    }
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

std::map<int32_t, double> label_volumes(const tn::TetOut& m) {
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
        const auto vol = label_volumes(f.mesh);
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
        const double sliver_volume = vol.at(1) - label_volumes(f.mesh).at(1);
        double total_before = 0, total_after = 0;
        for (const auto& [l, v] : vol) total_before += v;
        for (const auto& [l, v] : label_volumes(f.mesh)) total_after += v;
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

size_t slivers(const tn::TetOut& m, double below) {
    size_t n = 0;
    for (size_t t = 0; t < m.labels.size(); ++t) {
        const double* p[4];
        double c[4][3];
        for (int k = 0; k < 4; ++k) {
            for (int a = 0; a < 3; ++a) c[k][a] = m.P[3 * size_t(m.tets[4 * t + size_t(k)]) + size_t(a)];
            p[k] = c[k];
        }
        // smallest dihedral: angle between the outward normals' planes at each edge
        double worst = 180;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                int o[2], q = 0;
                for (int k = 0; k < 4; ++k)
                    if (k != i && k != j) o[q++] = k;
                double e[3], x[3], y[3];
                for (int a = 0; a < 3; ++a) {
                    e[a] = p[j][a] - p[i][a];
                    x[a] = p[o[0]][a] - p[i][a];
                    y[a] = p[o[1]][a] - p[i][a];
                }
                const double n1[3] = {e[1] * x[2] - e[2] * x[1], e[2] * x[0] - e[0] * x[2], e[0] * x[1] - e[1] * x[0]};
                const double n2[3] = {e[1] * y[2] - e[2] * y[1], e[2] * y[0] - e[0] * y[2], e[0] * y[1] - e[1] * y[0]};
                const double cs = (n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2]) /
                                  std::sqrt((n1[0] * n1[0] + n1[1] * n1[1] + n1[2] * n1[2]) *
                                            (n2[0] * n2[0] + n2[1] * n2[1] + n2[2] * n2[2]));
                worst = std::min(worst, std::acos(std::clamp(cs, -1.0, 1.0)) * 180.0 / M_PI);
            }
        n += worst < below;
    }
    return n;
}

TEST(SurfaceSlivers, StepOnARealPassKeepsTheMeshSoundAndRemovesSlivers) {
    const auto s = tess_test::jhu_crop();
    if (!s) GTEST_SKIP() << "sample volume not on this machine";
    const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
    ASSERT_EQ(not_negative(r.out), 0u);
    const size_t bad = nonconforming_faces(s->nodes, r.out);
    const size_t before10 = slivers(r.out, 10);
    const auto vol = label_volumes(r.out);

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
    const auto vol_after = label_volumes(out);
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

}  // namespace

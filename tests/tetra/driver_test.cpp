// The tessellation driver on the relaxed nodes of a crop of JHU: what it
// hands on (tets in node order, figures of its stages) against figures
// worked out independently, and its repair rounds against the stages run one
// by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include "support/diagnostics_scope.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/detail/node_cleanup.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_repair.h"
#include "tetra/kor_tess_settings.h"

namespace {

using tess_test::jhu_crop;

// Figures of a tet list worked out here, apart from the library's quality
// and predicate code: the smallest dihedral angle (the fixture's
// worst_angle, from the faces' normals about each edge), the volume (a
// determinant), and the tets whose
// circumsphere holds a node of the list strictly inside (CGAL's Delaunay
// triangulation of the nodes finds the nearest one).
struct Independent {
    double min_dihedral = 180, volume = 0;
    uint64_t slivers10 = 0, not_empty = 0;
    uint64_t positive = 0, negative = 0, flat = 0;  // signs of det[v1 - v0, v2 - v0, v3 - v0]
};

Independent independent_figures(const tn::TetOut& out) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    CGAL::Delaunay_triangulation_3<K> dt;
    std::vector<K::Point_3> points;
    for (size_t i = 0; i < out.P.size() / 3; ++i) points.emplace_back(out.P[3 * i], out.P[3 * i + 1], out.P[3 * i + 2]);
    dt.insert(points.begin(), points.end());
    Independent f;
    for (size_t t = 0; t < out.labels.size(); ++t) {
        double p[4][3];
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) p[k][a] = out.P[3 * size_t(out.tets[4 * t + k]) + a];
        auto sub = [](const double* x, const double* y, double* r) { r[0] = x[0] - y[0], r[1] = x[1] - y[1], r[2] = x[2] - y[2]; };
        double e1[3], e2[3], e3[3];
        sub(p[1], p[0], e1), sub(p[2], p[0], e2), sub(p[3], p[0], e3);
        const double det = e1[0] * (e2[1] * e3[2] - e2[2] * e3[1]) - e1[1] * (e2[0] * e3[2] - e2[2] * e3[0]) +
                           e1[2] * (e2[0] * e3[1] - e2[1] * e3[0]);
        f.volume += std::abs(det) / 6;
        f.positive += det > 0, f.negative += det < 0, f.flat += det == 0;
        const double tet_min = tess_test::worst_angle(out.P, out.tets, t);
        f.min_dihedral = std::min(f.min_dihedral, tet_min);
        f.slivers10 += tet_min < 10;
        const K::Point_3 q[4] = {points[size_t(out.tets[4 * t])], points[size_t(out.tets[4 * t + 1])],
                                 points[size_t(out.tets[4 * t + 2])], points[size_t(out.tets[4 * t + 3])]};
        const K::Point_3 c = CGAL::circumcenter(q[0], q[1], q[2], q[3]);
        const double r2 = CGAL::squared_distance(c, q[0]);
        const double d2 = CGAL::squared_distance(c, dt.nearest_vertex(c)->point());
        f.not_empty += d2 < r2 * (1 - 1e-9);
    }
    return f;
}

TEST(Driver, RepairZeroFeedsTheFirstPassToTheDeviation) {
    const auto s = jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tn::Nodes nodes = s->nodes;
    tn::TetOut out;
    tn::TetStats stats;
    stats.odt_ms = 4.5;  // a field of a stage that does not run keeps its value
    tn::tessellate(s->grid, nodes, false, 0, out, stats, 0, false, 0.0, false, nullptr);
    EXPECT_EQ(stats.repair_rounds, 0);
    EXPECT_EQ(stats.repairs, 0u);
    EXPECT_EQ(stats.odt_ms, 4.5);
    EXPECT_TRUE(stats.canonical);
    EXPECT_EQ(out.P, nodes.P);
    // No node is added: the clean-up only drops coincident ones.
    EXPECT_EQ(nodes.lab.size(), s->nodes.lab.size() - stats.coincident);

    // The first pass unrepaired: Delaunay tets of the nodes, all of one
    // orientation, with a label each.
    ASSERT_FALSE(out.labels.empty());
    const Independent f = independent_figures(out);
    EXPECT_EQ(f.flat, 0u);
    EXPECT_EQ(std::min(f.positive, f.negative), 0u) << "tets of both orientations";
    EXPECT_EQ(f.not_empty, 0u);
    for (int32_t l : out.labels) ASSERT_GT(l, 0);
    // Its conformity failures are what the deviation measures: a distance
    // for each, in voxels, 5 where none lies within 4 voxels.
    EXPECT_GT(stats.bad_faces, 0u);
    EXPECT_GT(stats.face_dist[3], 0.0);
    for (const auto* d : {&stats.face_dist, &stats.span_dist}) {
        EXPECT_GE((*d)[0], 0.0);
        EXPECT_LE((*d)[0], (*d)[1]);
        EXPECT_LE((*d)[1], (*d)[2]);
        EXPECT_LE((*d)[2], (*d)[3]);
        EXPECT_LE((*d)[3], 5.0);
    }

    // Quality figures against those worked out here.
    EXPECT_NEAR(stats.min_dihedral, f.min_dihedral, 1e-9);
    EXPECT_NEAR(std::abs(stats.volume), f.volume, 1e-9 * f.volume);
    EXPECT_EQ(stats.slivers10, f.slivers10);
    ASSERT_EQ(stats.label_volume.size(), size_t(s->grid.nlab));
    size_t voxels1 = size_t(std::count(s->vol.labels.begin(), s->vol.labels.end(), uint16_t(1)));
    EXPECT_DOUBLE_EQ(stats.label_volume[1], double(voxels1) * 8.0);  // 2 mm voxels
}

TEST(Driver, RepairRoundsKeepTheNodeHashAndOrderTheTets) {
    const auto s = jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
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
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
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

// The repair rounds by hand, as the driver is to run them (no endpoint
// promotion: neither KOR_PROMOTE nor soft fields): edge fixes first, face
// fixes only when the edge fixes applied nothing, with junction promotion in
// the last round or with eager moves, and a second application with it on
// when batched moves left a round without effect; then the tets in stable
// order of their smallest node.
struct ByHand {
    tn::Nodes nodes;
    tn::TetOut out;
    int rounds = 0;
    uint64_t repairs = 0;
    int faces_held_back = 0;  // rounds whose edge fixes applied while face fixes waited
    int faces_applied = 0;    // rounds whose edge fixes applied nothing and face fixes did
    int repeats_applied = 0;  // second applications (batched moves) that applied something
    bool ordered = false;     // the last pass's tets were not in order yet
    std::string hash_problems;
};

ByHand repair_by_hand(const tess_test::Scene& s, int limit, bool eager_moves, bool corner_fix = true) {
    ByHand h;
    h.nodes = s.nodes;
    tn::presnap_interior(s.grid, h.nodes);
    tn::remove_coincident(h.nodes);
    tn::merge_close_nodes(s.grid, h.nodes);
    tess_test::PassResult r;
    tn::NodeGrid hash;
    std::vector<uint32_t> moved;
    int first_new = -1;
    auto apply = [&](const std::vector<tn::Fix>& fixes, bool junctions) {
        const uint64_t n = tn::apply_fixes(s.grid, fixes, h.nodes, nullptr, false, hash, junctions, &moved, corner_fix);
        const std::string d = tess_test::hash_differs_from_rebuilt(s.grid, h.nodes, hash);
        if (!d.empty()) h.hash_problems += "round " + std::to_string(h.rounds + 1) + ": " + d + "\n";
        return n;
    };
    for (int k = 1;; ++k) {
        tn::tessellate_once(s.grid, h.nodes, false, h.out, r.stats, r.mesh, first_new < 0, r.face_fixes, r.edge_fixes,
                            r.span_tets, r.cache, first_new, false, &moved);
        moved.clear();
        if ((r.edge_fixes.empty() && r.face_fixes.empty()) || k - 1 >= limit) break;
        const bool last = k >= limit, junctions = last || eager_moves;
        const int before = int(h.nodes.lab.size());
        uint64_t applied = 0;
        if (!r.edge_fixes.empty()) {
            applied = apply(r.edge_fixes, junctions);
            if (applied == 0 && !eager_moves && !last) h.repeats_applied += (applied = apply(r.edge_fixes, true)) > 0;
            h.faces_held_back += applied > 0 && !r.face_fixes.empty();
        }
        if (applied == 0 && !r.face_fixes.empty()) {
            applied = apply(r.face_fixes, junctions);
            if (applied == 0 && !eager_moves && !last) applied = apply(r.face_fixes, true);
            h.faces_applied += applied > 0;
        }
        h.repairs += applied;
        h.rounds += 1;
        if (applied == 0) break;
        first_new = before;
    }
    h.ordered = !r.stats.canonical;
    if (h.ordered) {
        std::vector<size_t> order(h.out.labels.size());
        for (size_t t = 0; t < order.size(); ++t) order[t] = t;
        auto smallest = [&](size_t t) { return *std::min_element(&h.out.tets[4 * t], &h.out.tets[4 * t + 4]); };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return smallest(a) < smallest(b); });
        tn::TetOut sorted = h.out;
        for (size_t t = 0; t < order.size(); ++t) {
            std::copy_n(&h.out.tets[4 * order[t]], 4, &sorted.tets[4 * t]);
            sorted.labels[t] = h.out.labels[order[t]];
        }
        h.out = sorted;
    }
    return h;
}

// What differs between the driver's result and the rounds by hand.
std::string differences(const tn::Nodes& nodes, const tn::TetOut& out, const tn::TetStats& stats, const ByHand& h) {
    std::string d;
    if (nodes.P != h.nodes.P || nodes.lab != h.nodes.lab || nodes.typ != h.nodes.typ || nodes.part != h.nodes.part)
        d += "nodes differ (" + std::to_string(nodes.lab.size()) + " / " + std::to_string(h.nodes.lab.size()) + ")\n";
    if (out.tets != h.out.tets) d += "tets differ\n";
    if (out.labels != h.out.labels) d += "tet labels differ\n";
    if (stats.repair_rounds != h.rounds) d += "rounds " + std::to_string(stats.repair_rounds) + " / " + std::to_string(h.rounds) + "\n";
    if (stats.repairs != h.repairs) d += "repairs " + std::to_string(stats.repairs) + " / " + std::to_string(h.repairs) + "\n";
    return d + h.hash_problems;
}

TEST(Driver, TetLabelsBeyondTheGridsCountEnlargeTheTetVolumes) {
    const auto s = jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    // Every node label moved up by the grid's label count: the tets carry
    // labels the grid does not know.
    tn::Nodes nodes = s->nodes;
    const uint16_t shift = uint16_t(s->grid.nlab);
    for (uint16_t& l : nodes.lab)
        if (l != 0) l = uint16_t(l + shift);
    for (uint16_t& l : nodes.part)
        if (l != 0 && l != 0xFFFF) l = uint16_t(l + shift);
    tn::TetOut out;
    tn::TetStats stats;
    tn::tessellate(s->grid, nodes, false, 0, out, stats, 0, false, 0.0, false, nullptr);
    ASSERT_FALSE(out.labels.empty());
    const int32_t top = *std::max_element(out.labels.begin(), out.labels.end());
    ASSERT_GE(top, s->grid.nlab);
    EXPECT_EQ(stats.tet_volume.size(), size_t(top) + 1);
    EXPECT_EQ(stats.label_volume.size(), size_t(s->grid.nlab));
    double sum = 0;
    for (double v : stats.tet_volume) sum += v;
    EXPECT_NEAR(sum, std::abs(stats.volume), 1e-9 * sum);
}

TEST(Driver, RepairRoundsEqualTheStagesByHand) {
    const auto s = jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tn::Nodes nodes0 = s->nodes, nodes = s->nodes;
    tn::TetOut out0, out;
    tn::TetStats stats0, stats;
    tn::tessellate(s->grid, nodes0, false, 0, out0, stats0, 0, false, 0.0, false, nullptr);
    tn::tessellate(s->grid, nodes, false, 6, out, stats, 0, false, 0.0, false, nullptr);
    // The rounds end within the limit and leave fewer conformity failures
    // than the first pass.
    EXPECT_GE(stats.repair_rounds, 1);
    EXPECT_LE(stats.repair_rounds, 6);
    EXPECT_LT(stats.bad_faces + stats.exterior_edges + stats.spanning,
              stats0.bad_faces + stats0.exterior_edges + stats0.spanning);
    // A round moves or adds nodes: at least one node differs from the
    // unrepaired set, and no more differ than repairs were applied.
    ASSERT_GE(nodes.lab.size(), nodes0.lab.size());
    uint64_t changed = nodes.lab.size() - nodes0.lab.size();
    for (size_t i = 0; i < nodes0.lab.size(); ++i)
        changed += nodes.P[3 * i] != nodes0.P[3 * i] || nodes.P[3 * i + 1] != nodes0.P[3 * i + 1] ||
                   nodes.P[3 * i + 2] != nodes0.P[3 * i + 2];
    EXPECT_GT(changed, 0u);
    EXPECT_LE(changed, stats.repairs);
    // The last pass is still a Delaunay tetrahedralization of the moved
    // nodes, every tet oriented and labelled, and its figures are those
    // worked out here.
    const Independent f = independent_figures(out);
    EXPECT_EQ(f.flat, 0u);
    EXPECT_EQ(std::min(f.positive, f.negative), 0u) << "tets of both orientations";
    EXPECT_EQ(f.not_empty, 0u);
    for (int32_t l : out.labels) ASSERT_GT(l, 0);
    EXPECT_NEAR(stats.min_dihedral, f.min_dihedral, 1e-9);
    EXPECT_EQ(stats.slivers10, f.slivers10);
}

TEST(Driver, BatchedMovesHoldJunctionPromotionBack) {
    const auto s = jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    // With the corner fix off the crop has a round whose repeat applies
    // something; with it on the rounds still equal the replay.
    for (const bool corner_fix : {false, true}) {
        tn::TessSettings settings;
        settings.eager_moves = false;
        settings.corner_fix = corner_fix;
        tn::Nodes nodes = s->nodes;
        tn::TetOut out;
        tn::TetStats stats;
        tn::tessellate(s->grid, nodes, false, 6, out, stats, 0, false, 0.0, false, nullptr, settings);
        const ByHand h = repair_by_hand(*s, 6, false, corner_fix);
        EXPECT_EQ(differences(nodes, out, stats, h), "") << "corner fix " << corner_fix;
        if (!corner_fix) EXPECT_GT(h.repeats_applied, 0);
    }
}

TEST(Driver, ReseatOnlyWithSoftFields) {
    const auto s = jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tn::Grid soft = s->grid;
    soft.soft = true;
    const kor_test::DiagnosticsScope tess_verbose_on([](tn::Diagnostics& d) { d.tess_verbose = true; });
    for (const tn::Grid* g : {&s->grid, static_cast<const tn::Grid*>(&soft)}) {
        tn::Nodes nodes = s->nodes;
        tn::TetOut out;
        tn::TetStats stats;
        testing::internal::CaptureStderr();
        tn::tessellate(*g, nodes, false, 0, out, stats, 0, false, 0.0, false, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!g->soft) {
            EXPECT_EQ(err.find("[valid]"), std::string::npos) << err;
            continue;
        }
        const std::vector<std::string> m = kor_test::re_search_groups(
            err, "\\[valid\\] (\\d+) nodes off their labels: \\d+ re-seated, \\d+ dropped, \\d+ made interior\n");
        ASSERT_FALSE(m.empty())
            << err;
        EXPECT_GT(std::stoi(m[1]), 0) << "nothing to re-seat: the check without soft fields shows nothing";
    }
}

}  // namespace

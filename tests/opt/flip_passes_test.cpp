// 3-2 flips, kite flattening and 2-3 flips: hand-built cases, 2-3
// decisions against CGAL's exact segment-triangle test, and every pass of
// full runs on peer meshes checked with exact arithmetic.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Mpzf.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "driver/kor_mode_optimize.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/detail/flip_passes.h"
#include "opt/detail/opt_passes.h"
#include "exact_oracle.h"
#include "opt_fixtures.h"
#include "support/kor_regex.h"

namespace {

using tn::CoarseCDT;
using kor_opt_test::build;
using kor_opt_test::check_mesh;
using kor_opt_test::epick;
using kor_opt_test::label_volumes;
using kor_opt_test::Point;
using kor_opt_test::region_faces;
using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;

// Real passes wrapped in the oracle: after each call the mesh is valid,
// flips keep the label volumes and the region faces exactly and change the
// tet count by one per flip, kites leave every interface face's nodes with
// both of its labels.
struct CheckedPasses {
    int calls = 0;
    tn::OptPasses table() {
        tn::OptPasses p = tn::default_opt_passes();
        p.remove_slivers_32 = [this](CoarseCDT& m, int32_t passes, bool v) {
            return flip_checked(m, -1, [&] { return tn::remove_slivers_32(m, passes, v); });
        };
        p.flip_23 = [this](CoarseCDT& m, bool v) {
            return flip_checked(m, +1, [&] { return tn::flip_23(m, v); });
        };
        p.flatten_kites = [this](CoarseCDT& m, double angle, const tn::PointLabelSet& sets, bool flat_only, bool v) {
            const int32_t k = tn::flatten_kites(m, angle, sets, flat_only, v);
            EXPECT_EQ(check_mesh(m), "");
            for (const auto& f : region_faces(m))
                for (int i = 0; i < 3; ++i) {
                    const tn::NodeLabels l = sets(f[size_t(i)]);
                    EXPECT_TRUE(std::count(l.begin(), l.end(), f[3]) && std::count(l.begin(), l.end(), f[4]))
                        << "point " << f[size_t(i)] << " lacks a label of face " << f[3] << "|" << f[4];
                }
            ++calls;
            return k;
        };
        return p;
    }
    template <class Fn>
    int32_t flip_checked(CoarseCDT& m, int per_flip, Fn&& fn) {
        const auto volumes = label_volumes(m);
        const auto faces = region_faces(m);
        const size_t before = m.num_tets();
        const int32_t flips = fn();
        EXPECT_EQ(check_mesh(m), "");
        EXPECT_EQ(label_volumes(m), volumes);
        EXPECT_EQ(region_faces(m), faces);
        EXPECT_EQ(int64_t(m.num_tets()), int64_t(before) + per_flip * flips);
        ++calls;
        return flips;
    }
};

TEST(FlipPasses, EveryPassOnPeerMeshesKeepsTheMeshExact) {
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    KOR_REQUIRE_FILE(kor_test::shared_data("points/oneK.xyz"));
    kor_test::ScratchDir dir;
    const auto meshes = kor_opt_test::peer_meshes(dir, /*own_atlas=*/false);
    ASSERT_EQ(meshes.size(), 4u);
    size_t compared = 0;
    for (const auto& [name, mesh] : meshes) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(mesh.tets.empty());
        tn::OptParams params;
        params.rounds = 3;
        params.use_flips32 = params.use_flips23 = params.use_kites = true;
        params.kite_angle = 10;
        CheckedPasses checked;
        const tn::OptStats stats = kor_opt_test::optimize_with(mesh, params, checked.table());
        EXPECT_GT(stats.flips32, 0);
        EXPECT_GE(checked.calls, 3);
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
}

TEST(FlipPasses, VerboseLinesAndFewerSliversOnPeerMeshes) {
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    KOR_REQUIRE_FILE(kor_test::shared_data("points/oneK.xyz"));
    kor_test::ScratchDir dir;
    const auto meshes = kor_opt_test::peer_meshes(dir, /*own_atlas=*/false);
    ASSERT_EQ(meshes.size(), 4u);
    const std::string share("slivers\\(<10\\)=([0-9.]+)%");
    size_t flip23_lines = 0;
    for (const auto& [name, mesh] : meshes) {
        SCOPED_TRACE(name);
        tn::write_jmesh_auto((dir / (name + ".jmsh")).string(), mesh);
        const auto r = kor_test::run_korvane(
            {"--mode", "optimize", "-i", name + ".jmsh", "-o", "o.jmsh", "-q", "0", "-v"}, dir.path(),
            {"KOR_OPT_PROFILE=1"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(kor_test::re_search(r.err, "\\[sliver\\] pass 0: \\d+ 3-2 flips -> \\d+ tets\n"));
        EXPECT_TRUE(kor_test::re_search(r.err, "\\[opt\\] kites: \\d+ relabelled, \\d+ exterior ones "
                                               "deleted \\(of \\d+ below 10 deg\\)\n"));
        EXPECT_TRUE(kor_test::re_search(r.err, "\\[sliver\\] quality \\d+, proposals \\d+, sort \\d+, "
                                               "claim\\+apply \\d+, compact \\d+ ms\n"));
        flip23_lines += kor_test::re_search(r.err, "\\[flip23\\] pass 0: \\d+ flips -> \\d+ tets\n");
        std::vector<std::string> pre, post;
        const std::string err = r.err;
        const size_t at = err.find("[quality] post-opt");
        ASSERT_NE(at, std::string::npos);
        const std::string before = err.substr(0, at), after = err.substr(at);
        pre = kor_test::re_search_groups(before, share);
        ASSERT_FALSE(pre.empty());
        post = kor_test::re_search_groups(after, share);
        ASSERT_FALSE(post.empty());
        EXPECT_LT(std::stod(post[1]), std::stod(pre[1]));
    }
    EXPECT_GE(flip23_lines, 2u);
}

// ---- 3-2 flips ------------------------------------------------------------

// Three tets around edge a b (a above, b below the ring), and one more tet
// of label 1 outside face (r0, r1, a).
struct Shell {
    std::vector<Point> pts;
    std::vector<std::array<int32_t, 4>> tets = {{0, 1, 2, 3}, {0, 1, 3, 4}, {0, 1, 4, 2}, {2, 3, 0, 5}};
    std::vector<int32_t> labels = {1, 1, 1, 1};
    explicit Shell(double height, double b_height = 0) {
        const double hb = b_height == 0 ? -height : b_height;
        pts = {{0.1, 0, height}, {0.1, 0, hb}, {1, 0, 0}, {-0.5, 0.866, 0}, {0, -0.2, 0}, {0.5, 1, 2.5}};
    }
};

TEST(SliverFlips, HandBuiltShells) {
    struct Case {
        const char* name;
        Shell shell;
        std::function<void(CoarseCDT&)> spoil;
        double vmax;
        int32_t flips;
    };
    const Case cases[] = {
        {"one sliver in a convex shell", Shell(1), nullptr, 0, 1},
        {"two slivers of one shell flip once", Shell(2), nullptr, 0, 1},
        {"no sliver", Shell(0.5), nullptr, 0, 0},
        {"mixed labels", Shell(1), [](CoarseCDT& m) { m.labels[1] = 2; tn::recompute_face_markers(m); }, 0, 0},
        {"marked face on the edge", Shell(1),
         [](CoarseCDT& m) {
             for (size_t s = 0; s < 8; ++s)
                 if (m.adj[s] == 0 || m.adj[s] == 1) m.face_mark[s] = 1;
         },
         0, 0},
        {"ends on one side of the ring", Shell(2, 0.4), nullptr, 0, 0},
        {"within the volume bound", Shell(1), nullptr, 100, 1},
        {"beyond the volume bound", Shell(1), nullptr, 0.01, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoarseCDT m = build(c.shell.pts, c.shell.tets, c.shell.labels);
        if (c.spoil) c.spoil(m);
        const auto before = region_faces(m);
        tn::g_opt_vmax = c.vmax;
        const int32_t flips = tn::remove_slivers_32(m, 4, false);
        tn::g_opt_vmax = 0;
        EXPECT_EQ(flips, c.flips);
        EXPECT_EQ(m.num_tets(), 4u - size_t(flips));
        if (!c.spoil) EXPECT_EQ(check_mesh(m), "");
        if (flips == 1 && !c.spoil) {
            EXPECT_EQ(region_faces(m), before);
            EXPECT_EQ(m.labels, (std::vector<int32_t>{1, 1, 1}));
        }
    }
}

TEST(SliverFlips, FaceSharedByThreeTetsIsNeverRemoved) {
    Shell s(1);
    s.pts.push_back({0.9, 0.5, 0.1});
    s.tets.push_back({0, 1, 2, 6});  // a fourth tet on face (a, b, r0)
    s.labels.push_back(1);
    CoarseCDT m = build(s.pts, s.tets, s.labels);
    EXPECT_EQ(tn::remove_slivers_32(m, 4, false), 0);
    EXPECT_EQ(m.num_tets(), 5u);
}

TEST(SliverFlips, ClaimedNeighbourhoodWaitsForTheNextPass) {
    // The shell and its mirror image across its outer face (r0, r1, a):
    // equal gains, the first shell wins on tet order, the second touches it
    // and flips in the next pass.
    const Shell a(1);
    std::vector<Point> pts(a.pts.begin(), a.pts.begin() + 5);
    const Point p = pts[2], q = pts[3], r = pts[0];  // copies: pts grows below
    const Point u{q[0] - p[0], q[1] - p[1], q[2] - p[2]}, v{r[0] - p[0], r[1] - p[1], r[2] - p[2]};
    Point n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& x : n) x /= len;
    auto mirror = [&](const Point& x) {
        const double d = (x[0] - p[0]) * n[0] + (x[1] - p[1]) * n[1] + (x[2] - p[2]) * n[2];
        return Point{x[0] - 2 * d * n[0], x[1] - 2 * d * n[1], x[2] - 2 * d * n[2]};
    };
    pts.push_back(mirror(pts[1]));  // 5: b'
    pts.push_back(mirror(pts[4]));  // 6: r2'
    CoarseCDT m = build(pts, {{0, 1, 2, 3}, {0, 1, 3, 4}, {0, 1, 4, 2}, {0, 5, 2, 3}, {0, 5, 3, 6}, {0, 5, 6, 2}},
                        {1, 1, 1, 1, 1, 1});
    const std::string log = kor_opt_test::capture_log([&] { EXPECT_EQ(tn::remove_slivers_32(m, 4, true), 2); });
    EXPECT_EQ(log,
              "[sliver] pass 0: 1 3-2 flips -> 6 tets\n"
              "[sliver] pass 1: 1 3-2 flips -> 6 tets\n");
    EXPECT_EQ(m.num_tets(), 4u);
    EXPECT_EQ(check_mesh(m), "");
}

TEST(SliverFlips, AtMostTheGivenPasses) {
    const Shell a(1);
    CoarseCDT m = build(a.pts, a.tets, a.labels);
    EXPECT_EQ(tn::remove_slivers_32(m, 0, false), 0);
    EXPECT_EQ(m.num_tets(), 4u);
}

// ---- kites ----------------------------------------------------------------

struct KiteMesh {
    std::vector<Point> pts = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0.05}, {0, 1, 0.05}};
    std::vector<std::array<int32_t, 4>> tets = {{0, 1, 2, 3}};
    std::vector<int32_t> labels = {1};
    // A tet of `label` across face f of the kite, apex 0.8 beyond the face.
    void attach(int f, int32_t label) {
        std::array<int32_t, 3> face{};
        int n = 0;
        for (int c = 0; c < 4; ++c)
            if (c != f) face[size_t(n++)] = int32_t(c);
        Point centre{0, 0, 0};
        for (int32_t c : face)
            for (int k = 0; k < 3; ++k) centre[size_t(k)] += pts[size_t(c)][size_t(k)] / 3;
        // Along the face normal, on the side away from the kite's corner f.
        const Point &a = pts[size_t(face[0])], &b = pts[size_t(face[1])], &c = pts[size_t(face[2])];
        const Point u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        Point away{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const Point& o = pts[size_t(f)];
        if (away[0] * (o[0] - a[0]) + away[1] * (o[1] - a[1]) + away[2] * (o[2] - a[2]) > 0)
            for (double& x : away) x = -x;
        const double len = std::sqrt(away[0] * away[0] + away[1] * away[1] + away[2] * away[2]);
        pts.push_back({centre[0] + 0.8 * away[0] / len, centre[1] + 0.8 * away[1] / len,
                       centre[2] + 0.8 * away[2] / len});
        tets.push_back({face[0], face[1], face[2], int32_t(pts.size() - 1)});
        labels.push_back(label);
    }
};

TEST(Kites, HandBuiltKites) {
    const tn::NodeLabels ones = {1, 2, 0, -1};
    struct Case {
        const char* name;
        std::vector<std::pair<int, int32_t>> neighbours;  // (face, label)
        bool flat;
        tn::NodeLabels corner3;   // label set of kite corner 3
        bool made_corner;         // corner 0 made by the optimiser
        int32_t expect;           // kite label afterwards; -1 deleted
    };
    const Case cases[] = {
        {"three faces towards 2", {{0, 2}, {1, 2}, {2, 2}, {3, 1}}, false, ones, false, 2},
        {"a corner cannot carry 2", {{0, 2}, {1, 2}, {2, 2}, {3, 1}}, false, {1, 0, -1, -1}, false, 1},
        {"a corner made by the optimiser", {{0, 2}, {1, 2}, {2, 2}, {3, 1}}, false, ones, true, 1},
        {"all faces towards its own label", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, false, ones, false, 1},
        {"two own, one each of two others", {{0, 2}, {1, 3}, {2, 1}, {3, 1}}, false, {1, 2, 3, 0}, false, 1},
        {"three open faces", {{3, 1}}, false, ones, false, -1},
        {"three open faces, a corner without 0", {{3, 1}}, false, {1, 2, -1, -1}, false, 1},
        {"two open faces, flat", {{2, 1}, {3, 1}}, true, ones, false, -1},
        {"two open faces, not flat", {{2, 1}, {3, 1}}, false, ones, false, 1},
    };
    // Flat kites only (kept surfaces): a kite that is not flat keeps its
    // label and its place, however its faces vote.
    for (const bool flat_only : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (flat_only ? ", flat kites only" : ""));
        KiteMesh k;
        if (c.flat) k.pts[2][2] = k.pts[3][2] = 0;
        for (const auto& [f, l] : c.neighbours) k.attach(f, l);
        CoarseCDT m = build(k.pts, k.tets, k.labels);
        if (c.made_corner) m.point_id[0] = -1;
        std::vector<tn::NodeLabels> table(m.num_points(), ones);
        table[3] = c.corner3;
        const tn::PointLabelSet sets{m, table};
        const size_t before = m.num_tets();
        tn::flatten_kites(m, 10, sets, flat_only, false);
        EXPECT_EQ(check_mesh(m), "");
        if (flat_only && !c.flat) {
            ASSERT_EQ(m.num_tets(), before);
            EXPECT_EQ(m.labels[0], 1);
        } else if (c.expect < 0) {
            EXPECT_EQ(m.num_tets(), before - 1);
        } else {
            ASSERT_EQ(m.num_tets(), before);
            // The kite keeps slot 0 (corner order may differ after orientation).
            EXPECT_EQ(m.labels[0], c.expect);
        }
    }
}

TEST(Kites, EarlierDeletionOpensAFaceForTheNextKite) {
    // K1 (5.7 deg) has three open faces; K2 (7.8 deg) shares a face with K1
    // and has one more neighbour of its own label: 2 open + 2 own, not flat,
    // so only K1's deletion lets it go.
    const std::vector<Point> pts = {{0, 0, 0},   {1, 1, 0},  {1, 0, 0.05}, {0, 1, 0.05},
                                    {1.6, 0.9, 0.12}, {1.4, 0.5, 1.2}};
    CoarseCDT m = build(pts, {{0, 1, 2, 3}, {1, 2, 3, 4}, {1, 2, 4, 5}}, {1, 1, 1});
    std::vector<tn::NodeLabels> table(pts.size(), tn::NodeLabels{1, 0, -1, -1});
    const std::string log = kor_opt_test::capture_log(
        [&] { EXPECT_EQ(tn::flatten_kites(m, 10, tn::PointLabelSet{m, table}, false, true), 2); });
    EXPECT_EQ(log, "[opt] kites: 0 relabelled, 2 exterior ones deleted (of 2 below 10 deg)\n");
    ASSERT_EQ(m.num_tets(), 1u);
    EXPECT_EQ(check_mesh(m), "");
}

// ---- 2-3 flips ------------------------------------------------------------

// Flips the pair (e, f, g, t) | (e, f, g, h); true when it became three tets.
bool pair_flips(const Point& e, const Point& f, const Point& g, const Point& t, const Point& h) {
    CoarseCDT m = build({e, f, g, t, h}, {{0, 1, 2, 3}, {0, 1, 2, 4}}, {1, 1});
    const int32_t flips = tn::flip_23(m, false);
    EXPECT_EQ(check_mesh(m), "");
    EXPECT_EQ(m.num_tets(), 2u + size_t(flips));
    return flips == 1;
}

// The segment t h crosses the open triangle (e, f, g), by CGAL's exact test.
bool crosses_open_triangle(const Point& e, const Point& f, const Point& g, const Point& t,
                           const Point& h) {
    auto P = [](const Point& p) { return Epeck::Point_3(p[0], p[1], p[2]); };
    const Epeck::Segment_3 s(P(t), P(h));
    if (!CGAL::do_intersect(s, Epeck::Triangle_3(P(e), P(f), P(g)))) return false;
    for (const auto& [x, y] : {std::pair{e, f}, std::pair{f, g}, std::pair{g, e}})
        if (CGAL::do_intersect(s, Epeck::Segment_3(P(x), P(y)))) return false;
    return true;
}

TEST(Flip23, FlipsOnlyWhereTheApexSegmentCrossesTheTriangle) {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(-1, 1), near(-0.15, 0.15);
    size_t compared = 0, flipped = 0;
    for (int i = 0; i < 3000; ++i) {
        const Point e{u(rng), u(rng), near(rng)}, f{u(rng), u(rng), near(rng)}, g{u(rng), u(rng), near(rng)};
        const Point t{u(rng) * 0.5, u(rng) * 0.5, 0.05 + 0.3 * std::fabs(near(rng))};
        const Point h{u(rng) * 0.5, u(rng) * 0.5, -0.05 - 3 * std::fabs(near(rng))};
        // Only pairs that form a mesh: t and h on opposite sides of the face.
        const auto side = [&](const Point& p) {
            return CGAL::orientation(epick(e.data()), epick(f.data()), epick(g.data()), epick(p.data()));
        };
        if (side(t) == CGAL::COPLANAR || side(t) == side(h)) continue;
        const bool flips = pair_flips(e, f, g, t, h);
        if (flips) EXPECT_TRUE(crosses_open_triangle(e, f, g, t, h)) << "case " << i;
        flipped += flips;
        ++compared;
    }
    EXPECT_GT(compared, 1500u);
    EXPECT_GT(flipped, 50u);

    // Hand-made: a flat upper tet whose apex segment crosses, touches an
    // edge, passes a corner, or misses.
    const Point e{0, 0, 0}, f{2, 0, 0}, g{0, 2, 0};
    EXPECT_TRUE(pair_flips(e, f, g, {0.5, 0.5, 0.05}, {0.6, 0.6, -1.5}));
    EXPECT_FALSE(pair_flips(e, f, g, {1, 0, 0.05}, {1, 0, -1.5}));      // through edge e f
    EXPECT_FALSE(pair_flips(e, f, g, {0, 0, 0.05}, {0, 0, -1.5}));      // through corner e
    EXPECT_FALSE(pair_flips(e, f, g, {2.5, 2.5, 0.05}, {2.6, 2.6, -1.5}));  // misses
    // Both tets good: never flipped whatever the gain.
    EXPECT_FALSE(pair_flips(e, f, g, {0.6, 0.6, 1.5}, {0.6, 0.6, -1.5}));
}

TEST(Flip23, MarkedOrCrowdedFaceIsNeverFlipped) {
    const Point e{0, 0, 0}, f{2, 0, 0}, g{0, 2, 0}, t{0.5, 0.5, 0.05}, h{0.6, 0.6, -1.5};
    CoarseCDT two_labels = build({e, f, g, t, h}, {{0, 1, 2, 3}, {0, 1, 2, 4}}, {1, 2});
    EXPECT_EQ(tn::flip_23(two_labels, false), 0);
    CoarseCDT crowded = build({e, f, g, t, h, {0.5, 0.5, 0.9}}, {{0, 1, 2, 3}, {0, 1, 2, 4}, {0, 1, 2, 5}},
                              {1, 1, 1});
    EXPECT_EQ(tn::flip_23(crowded, false), 0);
    EXPECT_EQ(tn::flip_23(*std::make_unique<CoarseCDT>(), false), 0);
}

}  // namespace

// Refinement before the optimiser's passes: circumcentre insertion by
// radius-edge ratio and volume, and longest-edge bisection. End to end on
// tetgen's mesh of the example PLC (checked with CGAL's exact kernel and set
// beside tetgen's own refinement of the same tets), the edge cases on small
// hand-made meshes, and the refusal of a volume bound that would overflow the
// mesh's 32-bit indices.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "driver/kor_mode_optimize.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/detail/refine_passes.h"
#include "opt/detail/tet_quality.h"
#include "opt_fixtures.h"
#include "support/tetgen_files.h"
#include "support/kor_regex.h"

namespace {

using kor_test::run_korvane;
using kor_test::ScratchDir;
using EK = CGAL::Exact_predicates_exact_constructions_kernel;
using FT = EK::FT;

EK::Point_3 point_of(const std::vector<double>& xyz, int32_t i) {
    const double* p = &xyz[3 * size_t(i)];
    return {p[0], p[1], p[2]};
}

// Exact signed volume x 6 in the optimiser's orientation (positive = good).
FT volume6(const std::vector<double>& xyz, const int32_t* t) {
    const EK::Point_3 p[4] = {point_of(xyz, t[0]), point_of(xyz, t[1]), point_of(xyz, t[2]),
                              point_of(xyz, t[3])};
    return CGAL::determinant(p[0] - p[3], p[1] - p[3], p[2] - p[3]);
}

// Six times the volume of each label, as exact rationals.
using Exact = FT::ET;

std::map<int32_t, Exact> exact_label_volumes(const std::vector<double>& xyz,
                                             const std::vector<int32_t>& tets,
                                             const std::vector<int32_t>& labels) {
    std::map<int32_t, Exact> vol;
    for (size_t t = 0; t < labels.size(); ++t) {
        const Exact v = CGAL::exact(volume6(xyz, &tets[4 * t]));
        vol[labels[t]] += v < 0 ? Exact(-v) : v;
    }
    return vol;
}

// Marked faces of a tet mesh: faces on the outside or between two labels,
// each with its sorted label pair (-1 for the outside).
struct MarkedFace {
    std::array<int32_t, 3> v;
    std::pair<int32_t, int32_t> labels;
};

std::vector<MarkedFace> marked_faces(const std::vector<int32_t>& tets,
                                     const std::vector<int32_t>& labels) {
    std::map<std::array<int32_t, 3>, std::vector<int32_t>> around;
    for (size_t t = 0; t < labels.size(); ++t)
        for (int f = 0; f < 4; ++f) {
            std::array<int32_t, 3> k;
            for (int i = 0, j = 0; i < 4; ++i)
                if (i != f) k[size_t(j++)] = tets[4 * t + size_t(i)];
            std::sort(k.begin(), k.end());
            around[k].push_back(labels[t]);
        }
    std::vector<MarkedFace> out;
    for (const auto& [k, l] : around) {
        if (l.size() == 1) out.push_back({k, {-1, l[0]}});
        if (l.size() == 2 && l[0] != l[1]) out.push_back({k, {std::min(l[0], l[1]), std::max(l[0], l[1])}});
    }
    return out;
}

// Twice the area of triangle abc projected on the coordinate plane that
// drops axis `drop`, exactly, without sign.
FT projected_area2(const EK::Point_3& a, const EK::Point_3& b, const EK::Point_3& c, int drop) {
    const int i = (drop + 1) % 3, j = (drop + 2) % 3;
    return CGAL::abs((b[i] - a[i]) * (c[j] - a[j]) - (b[j] - a[j]) * (c[i] - a[i]));
}

// Tetgen's example mesh as a korvane input file.
tn::Mesh tetgen_example_mesh(const ScratchDir& dir) {
    const auto poly = kor_test::shared_data("plc/tetgen-example.poly");
    if (poly.empty()) return {};
    return kor_opt_test::tetgen_mesh(poly, "-pAQ", dir.path());
}

std::vector<std::string> lines_matching(const std::string& text, const std::string& re) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (kor_test::re_match(line, re)) out.push_back(line);
    return out;
}

TEST(Refine, TetgenExampleVerboseRun) {
    ScratchDir dir;
    KOR_REQUIRE_FILE(kor_test::shared_data("plc/tetgen-example.poly"));
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    const tn::Mesh in = tetgen_example_mesh(dir);
    ASSERT_EQ(in.tets.size(), 4 * 68u);
    tn::write_jmesh_auto((dir / "ex.jmsh").string(), in);
    const auto r = run_korvane(
        {"--mode", "optimize", "-i", "ex.jmsh", "-o", "r.jmsh", "-q", "1.4", "--maxvol", "0.05", "-v"},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto rounds = lines_matching(
        r.err, "\\[refine\\] round \\d+: \\d+ tets above radius-edge 1\\.4 or volume "
               "0\\.05 \\(\\d+ by volume\\) -> \\d+ points");
    const auto bisections = lines_matching(
        r.err, "\\[refine\\] bisection round \\d+: \\d+ tets above volume 0\\.05 -> "
               "\\d+ edges split");
    EXPECT_FALSE(rounds.empty()) << r.err;
    EXPECT_FALSE(bisections.empty()) << r.err;
    const auto opt =
        lines_matching(r.err, "\\[opt\\]   (\\d+) circumcentres \\(-q 1\\.4, (\\d+) rounds\\), .*");
    ASSERT_EQ(opt.size(), 1u) << r.err;
    const std::vector<std::string> m = kor_test::re_match_groups(opt[0], "\\[opt\\]   (\\d+) circumcentres.*");
    ASSERT_FALSE(m.empty());
    EXPECT_GT(std::stoi(m[1]), 0);

    EXPECT_EQ(lines_matching(r.err, "\\[check\\] volume per label: 10:11\\.9375 20:6").size(), 2u)
        << r.err;
    const tn::Mesh out = tn::read_mesh((dir / "r.jmsh").string());
    FT largest = 0;
    for (size_t t = 0; t < out.tets.size(); t += 4)
        largest = std::max(largest, CGAL::abs(volume6(out.nodes, &out.tets[t])) / 6);
    EXPECT_LE(largest, FT(0.05));
}

// The refinement alone (no pass) on tetgen's example mesh, checked exactly:
// per-label volume, every tet positive, the input's boundary and interface
// triangles covered by marked faces of their label pair whose new corners are
// all bisection midpoints, and `refined` equal to the points added.
TEST(Refine, ExactChecksOnTetgenExample) {
    ScratchDir dir;
    KOR_REQUIRE_FILE(kor_test::shared_data("plc/tetgen-example.poly"));
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    const tn::Mesh in = tetgen_example_mesh(dir);
    ASSERT_EQ(in.tets.size(), 4 * 68u);
    tn::Mesh mesh = in;
    tn::OptParams params;
    params.refine_q = 1.4;
    params.maxvol = 0.05;
    params.refine_rounds = 30;
    tn::OptStats stats{};
    tn::optimize_tets(mesh, params, stats);

    const size_t added = mesh.nodes.size() / 3 - in.nodes.size() / 3;
    EXPECT_GT(added, 0u);
    EXPECT_EQ(size_t(stats.refined), added);
    EXPECT_GT(stats.refine_rounds, 0);
    // The input points keep their places and order.
    EXPECT_TRUE(std::equal(in.nodes.begin(), in.nodes.end(), mesh.nodes.begin()));

    EXPECT_EQ(exact_label_volumes(mesh.nodes, mesh.tets, mesh.tet_labels),
              exact_label_volumes(in.nodes, in.tets, in.tet_labels));
    for (size_t t = 0; t < mesh.tets.size(); t += 4) {
        ASSERT_GT(volume6(mesh.nodes, &mesh.tets[t]), 0) << "tet " << t / 4;
        ASSERT_LE(CGAL::abs(volume6(mesh.nodes, &mesh.tets[t])) / 6, FT(0.05)) << "tet " << t / 4;
    }

    // Every new corner of a marked face is the exact midpoint of two other
    // corners of marked faces on the same input triangle.
    const auto before = marked_faces(in.tets, in.tet_labels);
    const auto after = marked_faces(mesh.tets, mesh.tet_labels);
    const int32_t n_in = int32_t(in.nodes.size() / 3);
    size_t covered = 0;
    for (const MarkedFace& f : before) {
        const EK::Point_3 a = point_of(in.nodes, f.v[0]), b = point_of(in.nodes, f.v[1]),
                          c = point_of(in.nodes, f.v[2]);
        const EK::Plane_3 plane(a, b, c);
        const EK::Vector_3 n = plane.orthogonal_vector();
        int drop = 0;
        for (int k = 1; k < 3; ++k)
            if (CGAL::abs(n[k]) > CGAL::abs(n[drop])) drop = k;
        const FT whole = projected_area2(a, b, c, drop);
        FT sum = 0;
        std::set<int32_t> corners;
        for (const MarkedFace& g : after) {
            const EK::Point_3 p = point_of(mesh.nodes, g.v[0]), q = point_of(mesh.nodes, g.v[1]),
                              s = point_of(mesh.nodes, g.v[2]);
            if (!plane.has_on(p) || !plane.has_on(q) || !plane.has_on(s)) continue;
            const EK::Point_3 centroid = CGAL::centroid(p, q, s);
            const EK::Triangle_3 tri(a, b, c);
            if (!tri.has_on(centroid)) continue;
            EXPECT_EQ(g.labels, f.labels);
            sum += projected_area2(p, q, s, drop);
            corners.insert(g.v.begin(), g.v.end());
        }
        EXPECT_EQ(sum, whole) << "input face " << f.v[0] << " " << f.v[1] << " " << f.v[2];
        for (int32_t v : corners) {
            if (v < n_in) continue;
            const double* pv = &mesh.nodes[3 * size_t(v)];
            bool midpoint = false;
            for (int32_t x : corners)
                for (int32_t y : corners) {
                    if (x >= y || x == v || y == v) continue;
                    const double* px = &mesh.nodes[3 * size_t(x)];
                    const double* py = &mesh.nodes[3 * size_t(y)];
                    bool same = true;
                    for (int k = 0; k < 3; ++k) same = same && (px[k] + py[k]) * 0.5 == pv[k];
                    midpoint = midpoint || same;
                }
            EXPECT_TRUE(midpoint) << "point " << v << " on a kept face is no midpoint";
        }
        ++covered;
    }
    EXPECT_EQ(covered, before.size());
    EXPECT_GT(covered, 0u);
}

// Small working meshes for the edge cases. `stack` puts tet (A, B, C, top)
// of label 1 on tet (A, B, C, bottom) of label 2: ABC is an equilateral
// triangle of circumradius 1 in z = 0, an interface between the two; the
// apexes sit on the z axis at heights `top` and `bottom`.
tn::CoarseCDT working_mesh(std::vector<double> xyz, std::vector<int32_t> tets,
                           std::vector<int32_t> labels) {
    tn::CoarseCDT m;
    m.xyz = std::move(xyz);
    m.tets = std::move(tets);
    m.labels = std::move(labels);
    m.fixed.assign(m.num_points(), 0);
    m.point_id.resize(m.num_points());
    for (size_t i = 0; i < m.point_id.size(); ++i) m.point_id[i] = int32_t(i);
    tn::normalize_orientation(m);
    kor_opt_test::connect(m);
    return m;
}

const double kHalfRoot3 = std::sqrt(3.0) / 2;

tn::CoarseCDT stack(double top, double bottom) {
    return working_mesh({1, 0, 0, -0.5, kHalfRoot3, 0, -0.5, -kHalfRoot3, 0, 0, 0, top, 0, 0, bottom},
                        {0, 1, 2, 3, 0, 1, 2, 4}, {1, 2});
}

// Four tets of one label around the axis edge (0, 0, -1) - (0, 0, 1).
tn::CoarseCDT ring() {
    std::vector<double> xyz = {0, 0, -1, 0, 0, 1};
    std::vector<int32_t> tets;
    for (int i = 0; i < 4; ++i) {
        const double a = M_PI / 2 * i;
        xyz.insert(xyz.end(), {0.5 * std::cos(a), 0.5 * std::sin(a), 0});
        tets.insert(tets.end(), {0, 1, 2 + i, 2 + (i + 1) % 4});
    }
    return working_mesh(xyz, tets, {1, 1, 1, 1});
}

tn::CoarseCDT corner_tet() { return working_mesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}, {1}); }

// Every tet positive by CGAL's exact predicate.
bool all_positive(const tn::CoarseCDT& m) {
    for (size_t t = 0; t < m.num_tets(); ++t)
        if (!(volume6(m.xyz, &m.tets[4 * t]) > 0)) return false;
    return true;
}

std::array<double, 3> point_at(const tn::CoarseCDT& m, size_t p) {
    return {m.xyz[3 * p], m.xyz[3 * p + 1], m.xyz[3 * p + 2]};
}

// The refinement's edge cases, one table: each case builds its mesh, runs one
// procedure and checks what it should have done; the mesh must come out
// with every tet positive, its per-label volume kept and its adjacency
// rebuilt.
TEST(Refine, EdgeCases) {
    struct Outcome {
        int32_t result = 0;
        int32_t rounds_done = -1;  // refinement only
        std::string log;
    };
    struct Case {
        const char* name;
        std::function<tn::CoarseCDT()> make;
        std::function<Outcome(tn::CoarseCDT&)> run;
        std::function<void(const tn::CoarseCDT& before, const tn::CoarseCDT& after, const Outcome&)>
            check;
    };
    auto refine = [](double q, double maxvol, int32_t rounds) {
        return [=](tn::CoarseCDT& m) {
            Outcome o;
            o.rounds_done = 7;
            o.log = kor_opt_test::capture_log([&] {
                o.result = tn::refine_radius_edge(m, q, maxvol, maxvol, rounds, o.rounds_done, true);
            });
            return o;
        };
    };
    auto split = [](double maxvol, int32_t rounds) {
        return [=](tn::CoarseCDT& m) {
            Outcome o;
            o.log = kor_opt_test::capture_log(
                [&] { o.result = tn::split_big_tets(m, maxvol, rounds, true); });
            return o;
        };
    };
    auto unchanged = [](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(a.tets, b.tets);
        EXPECT_EQ(a.xyz, b.xyz);
        EXPECT_EQ(o.log, "");
    };
    const double corner_volume = 1.0 / 6;  // |D| / 6 of the corner tet, exactly as computed
    const Case cases[] = {
        {"rounds 0 leaves even a bad mesh alone", [] { return stack(0.9, -0.5); },
         refine(0.5, 0.01, 0),
         [&](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
             unchanged(b, a, o);
             EXPECT_EQ(o.rounds_done, 0);
         }},
        {"no candidate", corner_tet, refine(1.0, 1.0, 30),
         [&](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
             unchanged(b, a, o);
             EXPECT_EQ(o.rounds_done, 0);
         }},
        {"a tet of exactly maxvol is no refinement candidate", corner_tet,
         refine(0, corner_volume, 30),
         [&](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
             unchanged(b, a, o);
             EXPECT_EQ(o.rounds_done, 0);
         }},
        {"a tet of exactly maxvol is not bisected", corner_tet, split(corner_volume, 40), unchanged},
        // The top tet's circumcentre lies below the interface: the walk stops
        // there, and the point halfway from the centroid goes in instead.
        {"circumcentre beyond an interface", [] { return stack(0.9, -0.5); }, refine(0, 0.3, 1),
         [](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
             EXPECT_EQ(o.result, 1);
             EXPECT_EQ(o.rounds_done, 1);
             ASSERT_EQ(a.num_points(), 6u);
             const EK::Point_3 c = CGAL::circumcenter(point_of(b.xyz, 0), point_of(b.xyz, 1),
                                                      point_of(b.xyz, 2), point_of(b.xyz, 3));
             EXPECT_LT(c.z(), 0);
             const double cz = CGAL::to_double(c.z()), gz = 0.9 / 4;
             const auto k = point_at(a, 5);
             EXPECT_NEAR(k[0], 0, 1e-12);
             EXPECT_NEAR(k[1], 0, 1e-12);
             EXPECT_NEAR(k[2], gz + 0.5 * (cz - gz), 1e-12);
             EXPECT_EQ(a.num_tets(), 5u);  // the top tet became four
             EXPECT_EQ(a.fixed[5], 0);
             EXPECT_EQ(a.point_id[5], -1);
             EXPECT_EQ(o.log,
                       "[refine] round 0: 1 tets above radius-edge 0 or volume 0.3 (1 by volume) -> "
                       "1 points\n");
         }},
        // Both tets are too big; the top one (larger) goes first and claims
        // the bottom one across the interface, which waits a round.
        {"touching cavities", [] { return stack(0.9, -0.5); }, refine(0, 0.1, 1),
         [](const tn::CoarseCDT&, const tn::CoarseCDT& a, const Outcome& o) {
             EXPECT_EQ(o.result, 1);
             EXPECT_EQ(o.rounds_done, 1);
             EXPECT_GT(point_at(a, 5)[2], 0);
             EXPECT_EQ(o.log,
                       "[refine] round 0: 2 tets above radius-edge 0 or volume 0.1 (2 by volume) -> "
                       "1 points\n");
         }},
        // The longest edge of the top tet lies on the interface: the tets on
        // both sides are split, and the midpoint is fixed.
        {"an interface edge bisected on both sides", [] { return stack(0.9, -0.5); },
         split(0.1, 1),
         [](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
             EXPECT_EQ(o.result, 1);
             ASSERT_EQ(a.num_points(), 6u);
             EXPECT_EQ(a.fixed[5], 1);
             const auto k = point_at(a, 5);
             int on_edges = 0;
             for (int x = 0; x < 3; ++x)
                 for (int y = x + 1; y < 3; ++y) {
                     const auto px = point_at(b, size_t(x)), py = point_at(b, size_t(y));
                     on_edges += (px[0] + py[0]) * 0.5 == k[0] && (px[1] + py[1]) * 0.5 == k[1] &&
                                 (px[2] + py[2]) * 0.5 == k[2];
                 }
             EXPECT_EQ(on_edges, 1);
             EXPECT_EQ(std::count(a.labels.begin(), a.labels.end(), 1), 2);
             EXPECT_EQ(std::count(a.labels.begin(), a.labels.end(), 2), 2);
             EXPECT_EQ(o.log,
                       "[refine] bisection round 0: 2 tets above volume 0.1 -> 1 edges split\n");
         }},
        {"tets sharing their longest edge split by one record", ring, split(0.01, 1),
         [](const tn::CoarseCDT&, const tn::CoarseCDT& a, const Outcome& o) {
             EXPECT_EQ(o.result, 1);
             EXPECT_EQ(a.num_tets(), 8u);
             ASSERT_EQ(a.num_points(), 7u);
             EXPECT_EQ(point_at(a, 6), (std::array<double, 3>{0, 0, 0}));
             EXPECT_EQ(a.fixed[6], 0);  // an interior edge
             EXPECT_EQ(o.log,
                       "[refine] bisection round 0: 4 tets above volume 0.01 -> 1 edges split\n");
         }},
        // The tall top tet splits an edge to its apex and claims itself; the
        // bottom tet's longest edge is on the interface, whose shell holds
        // the claimed top tet: it waits.
        {"a candidate whose edge is already claimed", [] { return stack(2.2, -0.5); },
         split(0.1, 1),
         [](const tn::CoarseCDT& b, const tn::CoarseCDT& a, const Outcome& o) {
             EXPECT_EQ(o.result, 1);
             EXPECT_EQ(a.num_tets(), 3u);
             EXPECT_EQ(std::count(a.labels.begin(), a.labels.end(), 2), 1);
             const auto bottom = std::find(a.labels.begin(), a.labels.end(), 2) - a.labels.begin();
             EXPECT_TRUE(std::equal(&b.tets[4], &b.tets[8], &a.tets[4 * size_t(bottom)]));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tn::CoarseCDT before = c.make();
        tn::CoarseCDT after = before;
        const Outcome o = c.run(after);
        c.check(before, after, o);
        EXPECT_TRUE(all_positive(after));
        EXPECT_EQ(exact_label_volumes(after.xyz, after.tets, after.labels),
                  exact_label_volumes(before.xyz, before.tets, before.labels));
        EXPECT_EQ(after.adj, kor_opt_test::sorted_triple_adjacency(after));
        EXPECT_EQ(after.fixed.size(), after.num_points());
        EXPECT_EQ(after.point_id.size(), after.num_points());
    }
}

// Points inserted in one round, and for each the marked faces of its new
// tets (the cavity's kept faces) whose diametral ball holds it strictly,
// by CGAL's exact constructions.
struct Encroachment {
    size_t points = 0, kept_faces = 0, inside = 0;
};

Encroachment encroachment_after_one_round(double q, double maxvol) {
    tn::CoarseCDT m = kor_opt_test::delaunay_mesh(400, 11);
    kor_opt_test::connect(m);
    const size_t n0 = m.num_points();
    int32_t rounds = 0;
    tn::refine_radius_edge(m, q, maxvol, 0, 1, rounds, false);
    Encroachment e;
    e.points = m.num_points() - n0;
    for (size_t t = 0; t < m.num_tets(); ++t)
        for (size_t f = 0; f < 4; ++f) {
            const int32_t p = m.tets[4 * t + f];
            if (size_t(p) < n0 || !m.face_mark[4 * t + f]) continue;
            int32_t v[3];
            tn::face_points(m, t, int(f), v);
            const EK::Point_3 a = point_of(m.xyz, v[0]), b = point_of(m.xyz, v[1]),
                              c = point_of(m.xyz, v[2]);
            const EK::Point_3 cc = CGAL::circumcenter(a, b, c);
            ++e.kept_faces;
            e.inside += CGAL::squared_distance(point_of(m.xyz, p), cc) < CGAL::squared_distance(a, cc);
        }
    return e;
}

// A radius-edge candidate never goes inside the diametral ball of a marked
// face of its cavity; a tet that is only too big may.
TEST(Refine, EncroachmentRefusedForRatioButNotForVolume) {
    const Encroachment ratio = encroachment_after_one_round(1.0, 0);
    EXPECT_GT(ratio.points, 10u);
    EXPECT_GT(ratio.kept_faces, 10u);
    EXPECT_EQ(ratio.inside, 0u);
    const Encroachment volume = encroachment_after_one_round(0, 1e-4);
    EXPECT_GT(volume.points, 10u);
    EXPECT_GT(volume.inside, 0u);
}

// A volume bound that would take more tets than 32-bit indices hold is
// refused before any work, with the volume and the limit named; growth past
// the working mesh's point or tet limits stops the same way.
TEST(Refine, TinyMaxvolIsRefused) {
    ScratchDir dir;
    KOR_REQUIRE_FILE(kor_test::shared_data("plc/tetgen-example.poly"));
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    tn::write_jmesh_auto((dir / "ex.jmsh").string(), tetgen_example_mesh(dir));
    const auto r = run_korvane({"--mode", "optimize", "-i", "ex.jmsh", "-o", "r.jmsh", "--maxvol", "1e-9"},
                               dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("korvane: fatal: --maxvol 1e-09 is too small: the mesh volume 17.9375 "
                         "over it is more than the limit of 2147483647 tets\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "r.jmsh"));

    const tn::CoarseCDT one = corner_tet();
    EXPECT_NO_THROW(tn::check_volume_bound(one, 1.0 / 6 / 2147483647.0 * 1.0000001));
    EXPECT_THROW(tn::check_volume_bound(one, 1.0 / 6 / 2147483648.0 / 1.0000001), std::runtime_error);
    struct Room {
        size_t points, tets;
        bool ok;
    };
    for (const Room& c : {Room{2147483647u, 536870911u, true}, Room{2147483648u, 10, false},
                          Room{10, 536870912u, false}}) {
        SCOPED_TRACE(std::to_string(c.points) + " points, " + std::to_string(c.tets) + " tets");
        if (c.ok) {
            EXPECT_NO_THROW(tn::check_index_room(one, c.points, c.tets, 0));
        } else {
            try {
                tn::check_index_room(one, c.points, c.tets, 0);
                ADD_FAILURE() << "no refusal";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "refinement stopped: " + std::to_string(c.points) + " points and " +
                              std::to_string(c.tets) +
                              " tets would pass the limit of 2147483647 points or 536870911 tets "
                              "(mesh volume 0.166667, --maxvol 0)");
            }
        }
    }
}

// Points added, share of tets above the bound (radius-edge ratio above q
// when q > 0, else volume above maxvol) and largest volume of a refined mesh,
// all from CGAL's exact constructions.
struct Figures {
    size_t added = 0;
    double above = 0;
    double largest = 0;
};

Figures figures_of(const tn::Mesh& before, const tn::Mesh& after, double q, double maxvol) {
    Figures f;
    f.added = after.nodes.size() / 3 - before.nodes.size() / 3;
    size_t above = 0;
    const size_t nt = after.tets.size() / 4;
    for (size_t t = 0; t < nt; ++t) {
        const int32_t* v = &after.tets[4 * t];
        const FT vol = CGAL::abs(volume6(after.nodes, v)) / 6;
        f.largest = std::max(f.largest, CGAL::to_double(vol));
        if (q <= 0) {
            above += vol > FT(maxvol);
            continue;
        }
        const EK::Point_3 p[4] = {point_of(after.nodes, v[0]), point_of(after.nodes, v[1]),
                                  point_of(after.nodes, v[2]), point_of(after.nodes, v[3])};
        const FT r2 = CGAL::squared_distance(CGAL::circumcenter(p[0], p[1], p[2], p[3]), p[0]);
        FT e2 = CGAL::squared_distance(p[0], p[1]);
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) e2 = std::min(e2, CGAL::squared_distance(p[i], p[j]));
        above += r2 > FT(q * q) * e2;
    }
    f.above = nt ? double(above) / double(nt) : 0;
    return f;
}

// Our refinement beside tetgen's (-r) on the same .node / .ele files. tetgen
// also splits boundary faces, which our circumcentre insertion never does:
// on this mesh, all of whose points lie on the boundary, every bad tet's
// circumcentre is outside its region or inside a kept face's ball, so the
// radius-edge bound alone adds nothing here. Only the volume bound is held
// to the same target.
TEST(Refine, BesideTetgenOnTheSameTets) {
    ScratchDir dir;
    KOR_REQUIRE_FILE(kor_test::shared_data("plc/tetgen-example.poly"));
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    const tn::Mesh in = tetgen_example_mesh(dir);
    ASSERT_EQ(in.tets.size(), 4 * 68u);
    struct Case {
        const char* name;
        const char* switches;
        double q, maxvol;
    };
    size_t compared = 0;
    std::printf("%-16s %8s %8s %9s %9s %9s %9s\n", "bound", "added", "tetgen", "above",
                "tetgen", "largest", "tetgen");
    for (const Case& c : {Case{"radius-edge 1.4", "-rq1.4AQ", 1.4, 0},
                          Case{"volume 0.05", "-ra0.05AQ", 0, 0.05}}) {
        SCOPED_TRACE(c.name);
        const auto run =
            kor_test::run_command({"/usr/bin/tetgen", c.switches, "tetgen-example.1"}, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const tn::Mesh peer = kor_tetgen::read_mesh((dir / "tetgen-example.2").string());
        // tetgen writes its new points in decimal: volumes agree to rounding.
        const auto peer_volumes = exact_label_volumes(peer.nodes, peer.tets, peer.tet_labels);
        for (const auto& [label, v] : exact_label_volumes(in.nodes, in.tets, in.tet_labels))
            EXPECT_NEAR(CGAL::to_double(peer_volumes.at(label)), CGAL::to_double(v), 6e-9);

        tn::Mesh ours = in;
        tn::OptParams params;
        params.refine_q = c.q;
        params.maxvol = c.maxvol;
        params.refine_rounds = 30;
        tn::OptStats stats{};
        tn::optimize_tets(ours, params, stats);

        const Figures start = figures_of(in, in, c.q, c.maxvol);
        const Figures a = figures_of(in, ours, c.q, c.maxvol);
        const Figures b = figures_of(in, peer, c.q, c.maxvol);
        std::printf("%-16s %8zu %8zu %8.1f%% %8.1f%% %9.4g %9.4g\n", c.name, a.added, b.added,
                    100 * a.above, 100 * b.above, a.largest, b.largest);
        EXPECT_LE(a.above, start.above);
        if (c.q <= 0) {
            EXPECT_GT(a.added, 0u);
            EXPECT_EQ(a.above, 0);
            EXPECT_EQ(b.above, 0);
            EXPECT_LE(a.largest, c.maxvol);
        }
        ++compared;
    }
    EXPECT_EQ(compared, 2u);
}

// Rounds of both procedures on a labelled Delaunay mesh leave the mesh as a
// fresh build would: the adjacency by its rule, the markers by theirs; and
// the same on one thread as on all. The random coordinates make midpoints
// round, so interface edges may move the label volumes by rounding only.
TEST(Refine, MeshStaysConsistentOverManyRounds) {
    tn::CoarseCDT start = kor_opt_test::delaunay_mesh(1000, 5);
    kor_opt_test::connect(start);
    const auto volumes = exact_label_volumes(start.xyz, start.tets, start.labels);
    const double maxvol = tn::mesh_volume(start) / 10000;
    auto refined = [&](int threads) {
        tn::set_opt_threads(threads);
        tn::CoarseCDT m = start;
        EXPECT_GT(tn::split_big_tets(m, maxvol, 3, false), 1000);
        int32_t rounds = 0;
        EXPECT_GT(tn::refine_radius_edge(m, 1.2, maxvol, maxvol, 3, rounds, false), 100);
        EXPECT_GT(tn::split_big_tets(m, maxvol, 40, false), 500);
        tn::set_opt_threads(0);
        return m;
    };
    tn::CoarseCDT m = refined(0);
    EXPECT_EQ(m.adj, kor_opt_test::sorted_triple_adjacency(m));
    std::vector<uint8_t> marks = m.face_mark;
    tn::recompute_face_markers(m);
    EXPECT_EQ(marks, m.face_mark);
    EXPECT_TRUE(all_positive(m));
    for (const auto& [label, v] : exact_label_volumes(m.xyz, m.tets, m.labels))
        EXPECT_NEAR(CGAL::to_double(v), CGAL::to_double(volumes.at(label)), 6e-12);

    const tn::CoarseCDT one = refined(1);
    EXPECT_EQ(one.xyz, m.xyz);
    EXPECT_EQ(one.tets, m.tets);
}

}  // namespace

// Several rounds in one call (later rounds keep the measures of unchanged
// tets) give the mesh that one-round calls in a row (every tet measured
// afresh) give, on random Delaunay meshes of eight labels.
TEST(Refine, RoundsInOneCallEqualOneRoundCallsInARow) {
    size_t compared = 0;
    for (uint64_t seed : {3u, 11u}) {
        tn::CoarseCDT together = kor_opt_test::delaunay_mesh(400, seed);
        tn::normalize_orientation(together);
        kor_opt_test::connect(together);
        tn::CoarseCDT apart = together;
        int32_t rounds = 0;
        const int32_t added = tn::refine_radius_edge(together, 1.2, 0, 1e30, 4, rounds, false);
        ASSERT_GE(rounds, 2) << seed;
        int32_t added_apart = 0;
        for (int32_t r = 0; r < rounds; ++r) {
            int32_t one = 0;
            added_apart += tn::refine_radius_edge(apart, 1.2, 0, 1e30, 1, one, false);
        }
        EXPECT_EQ(added, added_apart) << seed;
        EXPECT_EQ(together.tets, apart.tets) << seed;
        EXPECT_EQ(together.xyz, apart.xyz) << seed;
        EXPECT_EQ(together.labels, apart.labels) << seed;
        ++compared;
    }
    EXPECT_EQ(compared, 2u);
}

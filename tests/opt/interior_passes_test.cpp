// Edge collapses, Steiner points and vertex moves: decisions on small
// meshes against an independent evaluation with CGAL's angles and exact
// determinants, the colouring and the move cache, the hash constants
// against hand-computed values, and every pass of full runs on peer meshes
// checked with exact arithmetic.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "driver/kor_mode_optimize.h"
#include "kit/support/kit_oracle.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/detail/interior_passes.h"
#include "opt/detail/opt_passes.h"
#include "exact_oracle.h"
#include "opt_fixtures.h"
#include "support/kor_regex.h"

namespace {

using tn::CoarseCDT;
using kor_opt_test::build;
using kor_opt_test::check_mesh;
using kor_opt_test::epick;
using kor_opt_test::exact_det;
using kor_opt_test::Point;

// A tet's corners as sorted coordinate triples: the tet whatever the point
// numbering.
using GeoTet = std::array<Point, 4>;

Point at(const CoarseCDT& m, int32_t p) { return {m.point(p)[0], m.point(p)[1], m.point(p)[2]}; }

GeoTet geo_tet(const CoarseCDT& m, size_t t) {
    GeoTet g;
    for (int c = 0; c < 4; ++c) g[size_t(c)] = at(m, m.tets[4 * t + size_t(c)]);
    std::sort(g.begin(), g.end());
    return g;
}

std::multiset<GeoTet> geo_tets(const CoarseCDT& m) {
    std::multiset<GeoTet> s;
    for (size_t t = 0; t < m.num_tets(); ++t) s.insert(geo_tet(m, t));
    return s;
}

// Boundary and interface triangles by coordinates, with their two labels.
std::set<std::pair<std::array<Point, 3>, std::pair<int32_t, int32_t>>> geo_region_faces(const CoarseCDT& m) {
    std::set<std::pair<std::array<Point, 3>, std::pair<int32_t, int32_t>>> out;
    for (const auto& f : kor_opt_test::region_faces(m))
        out.insert({{at(m, f[0]), at(m, f[1]), at(m, f[2])}, {f[3], f[4]}});
    return out;
}

std::vector<uint8_t> used_points(const CoarseCDT& m) {
    std::vector<uint8_t> used(m.num_points(), 0);
    for (int32_t p : m.tets) used[size_t(p)] = 1;
    return used;
}

size_t count_used(const CoarseCDT& m) {
    const auto used = used_points(m);
    return size_t(std::count(used.begin(), used.end(), 1));
}

// Points of the tets that no pass may move or remove: on a marked face, or
// fixed.
std::multiset<Point> kept_points(const CoarseCDT& m) {
    std::vector<uint8_t> on_face;
    tn::boundary_vertices(m, on_face);
    const auto used = used_points(m);
    std::multiset<Point> kept;
    for (size_t p = 0; p < m.num_points(); ++p)
        if (used[p] && (on_face[p] || m.fixed[p])) kept.insert(at(m, int32_t(p)));
    return kept;
}

double relative(const CGAL::Mpzf& a, const CGAL::Mpzf& b) {
    const double x = CGAL::to_double(a), y = CGAL::to_double(b);
    return std::fabs(x - y) / std::max(std::fabs(y), 1e-300);
}

double shortest_edge2(const GeoTet& g) {
    double best = HUGE_VAL;
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j)
            best = std::min(best, CGAL::squared_distance(epick(g[i].data()), epick(g[j].data())));
    return best;
}

// The tets with their labels, sorted.
using LabelledTets = std::vector<std::pair<GeoTet, int32_t>>;

LabelledTets labelled_tets(const CoarseCDT& m) {
    LabelledTets out(m.num_tets());
    for (size_t t = 0; t < out.size(); ++t) out[t] = {geo_tet(m, t), m.labels[t]};
    std::sort(out.begin(), out.end());
    return out;
}

// Exact 6 x volume per label of the tets of a that b lacks.
std::map<int32_t, CGAL::Mpzf> volumes_not_in(const LabelledTets& a, const LabelledTets& b) {
    LabelledTets only;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
    return kor_opt_test::label_volumes(only);
}

// What a pass must leave behind, checked after every call: a valid mesh;
// the tets it removed and those it made fill the same volume per label; the
// region faces and the kept points as before; new tets away from flat and
// within the limits; the used points changed by `per_change` per counted
// change; no change, no new tet.
struct Snapshot {
    std::set<std::pair<std::array<Point, 3>, std::pair<int32_t, int32_t>>> faces;
    std::multiset<Point> kept;
    LabelledTets tets;
    size_t used;
    explicit Snapshot(const CoarseCDT& m)
        : faces(geo_region_faces(m)), kept(kept_points(m)), tets(labelled_tets(m)), used(count_used(m)) {}
};

void expect_pass_kept(const char* pass, const Snapshot& before, const CoarseCDT& m, int per_change,
                      int32_t changes, bool radius_edge_guard) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(check_mesh(m), "");
    const LabelledTets after = labelled_tets(m);
    const auto gone = volumes_not_in(before.tets, after), made = volumes_not_in(after, before.tets);
    ASSERT_EQ(gone.size(), made.size());
    for (const auto& [label, v] : gone) EXPECT_LE(relative(made.at(label), v), 1e-12) << label;
    EXPECT_EQ(geo_region_faces(m), before.faces);
    std::multiset<Point> present;
    const auto used = used_points(m);
    for (size_t p = 0; p < m.num_points(); ++p)
        if (used[p]) present.insert(at(m, int32_t(p)));
    for (const Point& p : before.kept) EXPECT_TRUE(present.count(p)) << "a kept point is gone";
    EXPECT_EQ(int64_t(count_used(m)), int64_t(before.used) + per_change * int64_t(changes));
    size_t fresh = 0;
    for (size_t t = 0; t < m.num_tets(); ++t) {
        const GeoTet g = geo_tet(m, t);
        if (std::binary_search(before.tets.begin(), before.tets.end(), std::make_pair(g, m.labels[t]))) continue;
        ++fresh;
        const int32_t* v = &m.tets[4 * t];
        const CGAL::Mpzf d = exact_det(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
        EXPECT_GE(CGAL::to_double(d), 1e-12) << "new tet " << t;
        if (tn::g_opt_vmax > 0) EXPECT_LE(CGAL::to_double(d) / 6, tn::g_opt_vmax * (1 + 1e-12));
        if (radius_edge_guard && tn::g_opt_guard) {
            const double r2 = CGAL::squared_radius(epick(g[0].data()), epick(g[1].data()),
                                                   epick(g[2].data()), epick(g[3].data()));
            EXPECT_LE(r2, shortest_edge2(g) * tn::g_opt_q * tn::g_opt_q * (1 + 1e-9));
        }
    }
    if (changes == 0) EXPECT_EQ(fresh, 0u);
}

// The three passes wrapped in the checks above.
struct CheckedInteriorPasses {
    int32_t collapses = 0, steiner = 0, edge_stars = 0, moves = 0;
    tn::OptPasses table() {
        tn::OptPasses p = tn::default_opt_passes();
        p.collapse_interior = [this](CoarseCDT& m, bool v) {
            const Snapshot before(m);
            const int32_t w = tn::collapse_interior(m, v);
            expect_pass_kept("collapse", before, m, -1, w, true);
            collapses += w;
            return w;
        };
        p.insert_steiner_slivers = [this](CoarseCDT& m, bool v) {
            const Snapshot before(m);
            const int32_t x = tn::insert_steiner_slivers(m, v);
            expect_pass_kept("steiner", before, m, +1, x, false);
            EXPECT_EQ(int64_t(m.num_tets()), int64_t(before.tets.size()) + 4 * int64_t(x));
            steiner += x;
            return x;
        };
        p.insert_edge_star_points = [this](CoarseCDT& m, bool v) {
            const Snapshot before(m);
            const int32_t x = tn::insert_edge_star_points(m, v);
            expect_pass_kept("edge stars", before, m, +1, x, false);
            edge_stars += x;
            return x;
        };
        p.move_interior_points = [this](CoarseCDT& m, int32_t passes, bool v) {
            const Snapshot before(m);
            const std::vector<int32_t> tets = m.tets, labels = m.labels;
            const int32_t n = tn::smooth_interior(m, passes, v);
            expect_pass_kept("moves", before, m, 0, n, false);
            EXPECT_EQ(m.tets, tets);
            EXPECT_EQ(m.labels, labels);
            EXPECT_EQ(m.move_failed.size(), m.num_points());
            moves += n;
            return n;
        };
        return p;
    }
};

// The peer meshes of peer_meshes(); under the sanitizers korvane's own
// atlas mesh there is made from 14 of the atlas's slabs (the whole atlas
// was two thirds of the test's CPU time), where every pass still works on it.
TEST(InteriorPasses, EveryPassOnPeerMeshesKeepsTheMeshExact) {
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    KOR_REQUIRE_FILE(kor_test::shared_data("points/oneK.xyz"));
    KOR_REQUIRE_FILE(kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz"));
    kor_test::ScratchDir dir;
    const auto meshes = kor_opt_test::peer_meshes(dir, /*own_atlas=*/true);
    ASSERT_EQ(meshes.size(), 5u);
    size_t compared = 0;
    CheckedInteriorPasses checked;
    for (const auto& [name, mesh] : meshes) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(mesh.tets.empty());
        tn::OptParams params;
        params.rounds = 3;
        params.use_flips32 = params.use_flips23 = params.use_kites = true;
        params.use_collapse = params.use_steiner = params.use_moves = true;
        params.kite_angle = 10;
        params.guard_q = 3;
        params.use_edge_stars = true;
        const CheckedInteriorPasses so_far = checked;
        const tn::OptStats stats = kor_opt_test::optimize_with(mesh, params, checked.table());
        EXPECT_EQ(stats.collapses, checked.collapses - so_far.collapses);
        EXPECT_EQ(stats.steiner, checked.steiner - so_far.steiner + checked.edge_stars - so_far.edge_stars);
        EXPECT_EQ(stats.moves, checked.moves - so_far.moves);
        ++compared;
    }
    EXPECT_EQ(compared, 5u);
    EXPECT_GT(checked.collapses, 0);
    EXPECT_GT(checked.steiner, 0);
    EXPECT_GT(checked.edge_stars, 0);
    EXPECT_GT(checked.moves, 0);
}

TEST(InteriorPasses, OptimizeModeLinesAndAdjacencyCheck) {
    const auto onek = kor_test::shared_data("points/oneK.xyz");
    KOR_REQUIRE_FILE(onek);
    kor_test::ScratchDir dir;
    ASSERT_EQ(kor_test::run_korvane({"--mode", "tessellate", "-i", onek.string(), "-o", "m.jmsh"}, dir.path())
                  .exit_code,
              0);
    const std::vector<std::string> args = {"--mode", "optimize", "-i", "m.jmsh", "-o", "o.jmsh", "-q", "0", "-v"};
    const auto r = kor_test::run_korvane(args, dir.path(), {"KOR_OPT_CHECK_ADJ=1", "KOR_OPT_PROFILE=1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::pair<const char*, const char*> lines[] = {
        {"collapse", "\\[collapse\\] \\d+ edge collapses -> \\d+ tets\n"},
        {"smooth", "\\[smooth\\] pass 0: moved \\d+ interior verts \\(\\d+ colours\\)\n"},
        {"steiner", "\\[steiner\\] \\d+ sliver insertions -> \\d+ tets\n"},
        {"check", "\\[collapse\\] local adjacency vs full rebuild: 0 of \\d+ entries differ\n"},
        {"rebuild", "\\[collapse\\] rebuild: tets\\+adjacency \\d+, points \\d+, markers \\d+ ms\n"},
        {"setup+eval", "\\[collapse\\] setup\\+eval \\d+ ms, commit \\d+ ms, rebuild \\d+ ms\n"},
        {"smooth profile", "\\[smooth\\] setup \\d+, quality \\d+, candidates \\d+, colouring \\d+, moves \\d+, "
                           "dirty \\d+ ms\n"},
    };
    for (const auto& [what, re] : lines) EXPECT_TRUE(kor_test::re_search(r.err, re)) << what;
    EXPECT_FALSE(kor_test::re_search(r.err, "entries differ\n.*[1-9]\\d* of \\d+ entries differ"));
    // The full rebuild gives the same mesh as the local patch.
    const auto full = kor_test::run_korvane({"--mode", "optimize", "-i", "m.jmsh", "-o", "f.jmsh", "-q", "0"},
                                            dir.path(), {"KOR_COLLAPSE_FULL_REBUILD=1"});
    ASSERT_EQ(full.exit_code, 0) << full.err;
    const tn::Mesh a = tn::read_mesh((dir / "o.jmsh").string()), b = tn::read_mesh((dir / "f.jmsh").string());
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.tets, b.tets);
}

// ---- hashes of the move cache ----------------------------------------------

TEST(VertexMoves, HashConstantsMatchHandComputedValues) {
    // Values worked out separately with arbitrary-precision integers reduced
    // modulo 2^64.
    const CoarseCDT m = build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}},
                              {{0, 1, 2, 3}, {1, 2, 3, 4}}, {1, 1});
    // build() keeps the corner order of these two tets up to a swap of the
    // last two, which the signature does not see.
    const int32_t both[2] = {0, 1};
    EXPECT_EQ(tn::star_signature(m, both, both + 2), 0x9b4f23f5ec68cc96ull);
    EXPECT_EQ(tn::star_signature(m, both, both + 1), 0x68472fc576b4e74dull);
    EXPECT_EQ(tn::priority_key(1), 0x43248f6700000001ull);
    EXPECT_EQ(tn::priority_key(12345), 0x0c8054fb00003039ull);
    EXPECT_EQ(tn::priority_key(0xFFFFFFFFu), 0x4293875cffffffffull);
}

// ---- meshes of a few free points among fixed ones ---------------------------

// The Delaunay tets of fixed points around the origin (the corners of a
// cube of half-size 2 and an octahedron of radius 1, `height` along z) and
// the free points,
// one label; every point but the free ones is fixed.
CoarseCDT free_points_mesh(const std::vector<Point>& free, double height = 1) {
    std::vector<Point> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({i & 1 ? 2.0 : -2.0, i & 2 ? 2.1 : -1.9, i & 4 ? 2.05 : -2.0});
    for (int a = 0; a < 3; ++a)
        for (double s : {-1.0, 1.0}) {
            Point p{0.013 * a, -0.021 * a, 0.017};
            p[size_t(a)] = a == 2 ? s * height : s;
            pts.push_back(p);
        }
    const size_t fixed = pts.size();
    pts.insert(pts.end(), free.begin(), free.end());
    CoarseCDT m = kor_opt_test::delaunay_build(pts);
    for (size_t p = 0; p < fixed; ++p) m.fixed[p] = 1;
    return m;
}

double cgal_angle(const CoarseCDT& m, const int32_t* v, int32_t from = -1, int32_t to = -1) {
    const double* p[4];
    for (int c = 0; c < 4; ++c) p[c] = m.point(v[c] == from ? to : v[c]);
    return kor_opt_test::cgal_min_dihedral(p[0], p[1], p[2], p[3]);
}

// The best collapses of the one free point v of m, worked out with CGAL:
// the largest gain over the valid pairs of the poor tets, whatever its
// size (-1000 when there is none), and the kept points that reach it (ties
// are common: two collapses can leave the same worst tet).
std::pair<double, std::vector<int32_t>> expected_collapse(const CoarseCDT& m, int32_t v) {
    std::vector<size_t> star;
    for (size_t t = 0; t < m.num_tets(); ++t)
        if (std::count(&m.tets[4 * t], &m.tets[4 * t + 4], v)) star.push_back(t);
    double old_min = 180;
    for (size_t t : star) old_min = std::min(old_min, cgal_angle(m, &m.tets[4 * t]));
    std::vector<std::pair<double, int32_t>> gains;
    for (size_t s : star) {
        if (!(cgal_angle(m, &m.tets[4 * s]) < 18)) continue;  // only poor tets propose
        for (int c = 0; c < 4; ++c) {
            const int32_t to = m.tets[4 * s + size_t(c)];
            if (to == v) continue;
            double new_min = 180;
            bool ok = true;
            for (size_t t : star) {
                const int32_t* w = &m.tets[4 * t];
                if (std::count(w, w + 4, to)) continue;
                const double* p[4];
                for (int k = 0; k < 4; ++k) p[k] = m.point(w[k] == v ? to : w[k]);
                ok = ok && CGAL::to_double(exact_det(p[0], p[1], p[2], p[3])) > 1e-12;
                new_min = std::min(new_min, cgal_angle(m, w, v, to));
            }
            if (ok) gains.emplace_back(new_min - old_min, to);
        }
    }
    std::pair<double, std::vector<int32_t>> best{-1000, {}};
    for (const auto& [gain, to] : gains) best.first = std::max(best.first, gain);
    for (const auto& [gain, to] : gains)
        if (gain >= best.first - 1e-9) best.second.push_back(to);
    return best;
}

TEST(EdgeCollapses, OneFreePointAgainstAnIndependentEvaluation) {
    // The free point slides along a line; its best collapse is worked out
    // with CGAL's angles and exact determinants and must be what the pass
    // does, including the cases on both sides of the 1-degree threshold.
    size_t compared = 0, applied = 0, near_below = 0, near_above = 0;
    // The octahedron flattened to 0.8 puts two best gains at 0.995 and 1.267 degrees.
    const double heights[] = {1, 0.8, 0.5, 0.25};
    for (int i = 0; i < 161 * 4; ++i) {
        const double s = (i % 161) / 160.0, height = heights[i / 161];
        const Point v{0.05 + 0.85 * s, 0.031 + 0.4 * s * s, -0.02 + 0.11 * s};
        CoarseCDT m = free_points_mesh({v}, height);
        const int32_t free = int32_t(m.num_points() - 1);
        const auto [gain, kept_ids] = expected_collapse(m, free);
        std::vector<Point> kept_points;
        for (int32_t p : kept_ids) kept_points.push_back(at(m, p));
        const auto before = geo_tets(m);
        const int32_t w = tn::collapse_interior(m, false);
        ASSERT_EQ(w, gain > 1 ? 1 : 0) << "s = " << s << ", expected gain " << gain;
        ++compared;
        near_below += gain > 0.5 && gain <= 1;
        near_above += gain > 1 && gain <= 1.5;
        if (w == 1) {
            ++applied;
            EXPECT_EQ(m.num_points(), size_t(free));
            // The star re-tiled onto one of the best kept points.
            bool matched = false;
            for (const Point& kept : kept_points) {
                std::multiset<GeoTet> expect;
                for (GeoTet g : before) {
                    if (std::count(g.begin(), g.end(), v)) {
                        if (std::count(g.begin(), g.end(), kept)) continue;
                        std::replace(g.begin(), g.end(), v, kept);
                        std::sort(g.begin(), g.end());
                    }
                    expect.insert(g);
                }
                matched = matched || geo_tets(m) == expect;
            }
            EXPECT_TRUE(matched) << "s = " << s << ", height " << height;
            EXPECT_EQ(check_mesh(m), "");
        }
    }
    EXPECT_EQ(compared, 644u);
    EXPECT_GT(near_below, 0u);
    EXPECT_GT(near_above, 0u);
    EXPECT_GT(applied, 0u);
    EXPECT_LT(applied, compared);
}

}  // namespace

namespace {

// The free point of free_points_mesh at (s, height) along the test line.
Point free_point(double s) { return {0.05 + 0.85 * s, 0.031 + 0.4 * s * s, -0.02 + 0.11 * s}; }

TEST(EdgeCollapses, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<Point> free;
        double height;
        std::function<void(CoarseCDT&)> spoil;  // may set limits; they are cleared after the call
        int32_t collapses;
    };
    const Point v = free_point(0.6875);  // best gain 1.267 degrees at height 0.8
    const auto last_fixed = [](CoarseCDT& m) { m.fixed.back() = 1; };
    const Case cases[] = {
        {"gain above one degree", {v}, 0.8, nullptr, 1},
        {"gain of 0.995 degrees", {free_point(0.68125)}, 0.8, nullptr, 0},
        // A node that is not interior may lie on no marked face: it stays.
        {"fixed interior node", {v}, 0.8, last_fixed, 0},
        {"within the volume bound", {v}, 0.8, [](CoarseCDT&) { tn::g_opt_vmax = 100; }, 1},
        {"beyond the volume bound", {v}, 0.8, [](CoarseCDT&) { tn::g_opt_vmax = 0.05; }, 0},
        {"within the radius-edge guard", {v}, 0.8,
         [](CoarseCDT&) { tn::g_opt_q = 100; tn::g_opt_guard = true; }, 1},
        {"beyond the radius-edge guard", {v}, 0.8,
         [](CoarseCDT&) { tn::g_opt_q = 0.6; tn::g_opt_guard = true; }, 0},
        {"a guard value without the switch", {v}, 0.8, [](CoarseCDT&) { tn::g_opt_q = 0.6; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoarseCDT m = free_points_mesh(c.free, c.height);
        const size_t points = m.num_points(), tets = m.num_tets();
        if (c.spoil) c.spoil(m);
        const int32_t w = tn::collapse_interior(m, false);
        tn::g_opt_vmax = tn::g_opt_q = 0;
        tn::g_opt_guard = false;
        EXPECT_EQ(w, c.collapses);
        EXPECT_EQ(m.num_points(), points - size_t(w));
        EXPECT_EQ(check_mesh(m), "");
        if (w == 0) EXPECT_EQ(m.num_tets(), tets);
    }
}

TEST(EdgeCollapses, PoorTetsWithAllPointsOnTheBoundaryStayAndPrintNothing) {
    // Points on a sphere: every one is a hull point.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::vector<Point> pts;
    for (int i = 0; i < 80; ++i) {
        const double x = g(rng), y = g(rng), z = g(rng), r = std::sqrt(x * x + y * y + z * z);
        pts.push_back({x / r, y / r, z / r});
    }
    CoarseCDT m = kor_opt_test::delaunay_build(pts);
    double worst = 180;
    for (size_t t = 0; t < m.num_tets(); ++t) worst = std::min(worst, cgal_angle(m, &m.tets[4 * t]));
    ASSERT_LT(worst, 18);
    const auto before = m.tets;
    const std::string log = kor_opt_test::capture_log([&] { EXPECT_EQ(tn::collapse_interior(m, true), 0); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(m.tets, before);
}

TEST(EdgeCollapses, TwoCollapsesSharingATetAreNotAppliedInOneCall) {
    const std::vector<Point> free = {free_point(0.6875), {-0.55, -0.21, 0.04}};
    CoarseCDT both = free_points_mesh(free, 0.8);
    const int32_t a = int32_t(both.num_points() - 2), b = a + 1;
    bool share = false;
    for (size_t t = 0; t < both.num_tets(); ++t)
        share = share || (std::count(&both.tets[4 * t], &both.tets[4 * t + 4], a) &&
                          std::count(&both.tets[4 * t], &both.tets[4 * t + 4], b));
    ASSERT_TRUE(share) << "the two free points should be neighbours";
    for (int32_t keep : {a, b}) {
        CoarseCDT one = free_points_mesh(free, 0.8);
        one.fixed[size_t(keep)] = 1;
        EXPECT_EQ(tn::collapse_interior(one, false), 1) << "alone, point " << (keep == a ? b : a) << " collapses";
    }
    EXPECT_EQ(tn::collapse_interior(both, false), 1);
    EXPECT_EQ(check_mesh(both), "");
}

TEST(EdgeCollapses, DriverKeepsANodeThatIsNotInterior) {
    // The free point of the edge cases as a junction node: the driver fixes
    // it and the collapse pass leaves it, though it lies on no marked face.
    for (uint8_t type : {uint8_t(0), uint8_t(2)}) {
        SCOPED_TRACE(int(type));
        const CoarseCDT m = free_points_mesh({free_point(0.6875)}, 0.8);
        const size_t n = m.num_points();
        tn::TetOut out;
        out.P.assign(m.xyz.begin(), m.xyz.end());
        out.tets = m.tets;
        out.labels = m.labels;
        tn::Nodes nodes;
        nodes.P = out.P;
        nodes.lab.assign(n, 1);
        nodes.typ.assign(n, 1);  // the fixed points of the mesh: interface nodes
        nodes.typ[n - 1] = type;
        nodes.part.assign(2 * n, 0xFFFF);
        nodes.part3.assign(n, 0xFFFF);
        std::vector<double> xyz = m.xyz;
        tn::OptParams params;
        params.rounds = 1;
        params.use_collapse = true;
        tn::OptStats stats{};
        tn::optimize_mesh(out, nodes, params, stats, &xyz);
        EXPECT_EQ(stats.collapses, type == 0 ? 1 : 0);
        EXPECT_EQ(xyz.size() / 3, type == 0 ? n - 1 : n);
        if (type != 0)
            EXPECT_TRUE(std::equal(m.xyz.end() - 3, m.xyz.end(), xyz.end() - 3));
    }
}

// ---- Steiner points ----------------------------------------------------------

// A sliver (a, b, c, d) with d at height h over the face (a, b, c), and its
// neighbour (a, b, c, e) below the face.
struct SliverPair {
    std::vector<Point> pts;
    std::vector<std::array<int32_t, 4>> tets = {{0, 1, 2, 3}, {0, 1, 2, 4}};
    std::vector<int32_t> labels = {1, 1};
    SliverPair(double dx, double h, double e_depth = 0.8)
        : pts{{0, 0, 0}, {1, 0, 0}, {0.5, 0.9, 0}, {0.5 + dx, 0.3, h}, {0.45, 0.3, -e_depth}} {}
};

// The gain of the pair's point worked out with CGAL: the new worst angle
// over the sliver's; -1000 when the pair does not qualify.
double expected_gain(const CoarseCDT& m) {
    const double qs = cgal_angle(m, &m.tets[0]), qn = cgal_angle(m, &m.tets[4]);
    if (!(qs < 12) || !(qn > qs)) return -1000;
    double x[3] = {0, 0, 0};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 3; ++k) x[k] += m.point(m.tets[4 + size_t(c)])[k];
    for (double& d : x) d /= 4;
    double new_min = 180;
    for (size_t t : {0u, 1u})
        for (int k = 0; k < 4; ++k) {
            if (m.adj[4 * t + size_t(k)] >= 0) continue;  // the shared face
            const int32_t* v = &m.tets[4 * t];
            const double* g = m.point(v[(k + 1) % 4]);
            const double* h = m.point(v[(k + 2) % 4]);
            const double* kk = m.point(v[(k + 3) % 4]);
            const CGAL::Sign own = CGAL::sign(exact_det(g, h, kk, m.point(v[k])));
            const CGAL::Mpzf l = exact_det(g, h, kk, x);
            if (own == CGAL::ZERO || CGAL::sign(l) != own || std::fabs(CGAL::to_double(l)) < 1e-12) return -1000;
            new_min = std::min(new_min, kor_opt_test::cgal_min_dihedral(g, h, kk, x));
        }
    return new_min - qs;
}

TEST(SteinerPoints, PairsAgainstAnIndependentEvaluation) {
    size_t compared = 0, inserted = 0, near_below = 0, near_above = 0;
    // The sliver's height, then the partner's depth below the shared face
    // (gains of 1.71 and 2.20 degrees at depths 0.044 and 0.048).
    for (double dx : {0.0, 0.2, 0.45, -1.0}) {
        for (int i = 1; i <= 120; ++i) {
            const SliverPair p = dx >= 0 ? SliverPair(dx, 0.002 * i) : SliverPair(0.2, 0.03, 0.02 + 0.004 * i);
            CoarseCDT m = build(p.pts, p.tets, p.labels);
            const double gain = expected_gain(m);
            const int32_t x = tn::insert_steiner_slivers(m, false);
            ASSERT_EQ(x, gain > 2 ? 1 : 0) << "dx " << dx << ", h " << 0.002 * i << ", gain " << gain;
            ++compared;
            near_below += gain > 1.5 && gain <= 2;
            near_above += gain > 2 && gain <= 2.5;
            if (x == 0) continue;
            ++inserted;
            EXPECT_EQ(m.num_tets(), 6u);
            EXPECT_EQ(m.num_points(), 6u);
            EXPECT_EQ(m.point_id.back(), -1);
            EXPECT_EQ(m.fixed.back(), 0);
            EXPECT_EQ(check_mesh(m), "");
        }
    }
    EXPECT_EQ(compared, 480u);
    EXPECT_GT(near_below, 0u);
    EXPECT_GT(near_above, 0u);
    EXPECT_GT(inserted, 0u);
    EXPECT_LT(inserted, compared);
}

TEST(SteinerPoints, PartnerRules) {
    // A second sliver (index 2) on the partner's face (a, e, b).
    const auto add_second_sliver = [](SliverPair& p) {
        p.pts.push_back({0.48, 0.072, -0.2775});  // 0.03 beyond the face
        p.tets.push_back({0, 4, 1, 5});
        p.labels.push_back(1);
    };
    struct Case {
        const char* name;
        std::function<void(SliverPair&)> shape;
        std::function<void(CoarseCDT&)> spoil;
        int32_t insertions;
    };
    const Case cases[] = {
        {"a better neighbour of the same label", nullptr, nullptr, 1},
        {"the neighbour has another label", [](SliverPair& p) { p.labels[1] = 2; }, nullptr, 0},
        {"the shared face is marked", nullptr,
         [](CoarseCDT& m) {
             for (size_t s = 0; s < 8; ++s)
                 if (m.adj[s] >= 0) m.face_mark[s] = 1;
         },
         0},
        {"the neighbour is the sliver's mirror image", [](SliverPair& p) { p.pts[4] = {0.7, 0.3, -0.04}; }, nullptr, 0},
        {"two slivers share the partner", add_second_sliver, nullptr, 1},
        {"the second sliver alone",
         [&](SliverPair& p) {
             add_second_sliver(p);
             p.tets.erase(p.tets.begin());
             p.labels.pop_back();
         },
         nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliverPair p(0.2, 0.04);
        if (c.shape) c.shape(p);
        CoarseCDT m = build(p.pts, p.tets, p.labels);
        if (c.spoil) c.spoil(m);
        const size_t tets = m.num_tets();
        std::string log = kor_opt_test::capture_log(
            [&] { EXPECT_EQ(tn::insert_steiner_slivers(m, true), c.insertions); });
        EXPECT_EQ(m.num_tets(), tets + 4 * size_t(c.insertions));
        if (c.insertions == 0) EXPECT_EQ(log, "");
        else EXPECT_EQ(log, "[steiner] 1 sliver insertions -> " + std::to_string(tets + 4) + " tets\n");
    }
}

TEST(SteinerPoints, EmptyMeshAndNoSliver) {
    CoarseCDT empty;
    EXPECT_EQ(tn::insert_steiner_slivers(empty, true), 0);
    const SliverPair p(0.2, 0.5);
    CoarseCDT m = build(p.pts, p.tets, p.labels);
    EXPECT_EQ(tn::insert_steiner_slivers(m, false), 0);
    EXPECT_EQ(m.num_tets(), 2u);
}

// ---- edge stars ----------------------------------------------------------------

// A flat tet (a, b, c, d) on two kept faces (a, b, c) and (b, c, d) that
// meet along b c, sunk `sink` below a d: its only edge off the kept faces
// is the diagonal a d. Four tets around a d, the ring b, c, e2, e1 above.
struct FlatOnTwoFaces {
    std::vector<Point> pts;
    std::vector<std::array<int32_t, 4>> tets = {{0, 1, 2, 3}, {0, 3, 1, 4}, {0, 3, 4, 5}, {0, 3, 5, 2}};
    std::vector<int32_t> labels = {1, 1, 1, 1};
    explicit FlatOnTwoFaces(double sink)
        : pts{{0, 0, sink}, {1, -1, 0}, {1, 1, 0}, {2, 0, sink}, {1, -0.6, 1}, {1, 0.6, 1}} {}
};

// Smallest dihedral angle over the tets, from CGAL.
double worst_angle(const CoarseCDT& m) {
    double worst = 180;
    for (size_t t = 0; t < m.num_tets(); ++t) {
        const int32_t* v = &m.tets[4 * t];
        worst = std::min(worst, kor_opt_test::cgal_min_dihedral(m.point(v[0]), m.point(v[1]),
                                                                m.point(v[2]), m.point(v[3])));
    }
    return worst;
}

TEST(EdgeStars, FlatTetOnTwoKeptFacesLosesItsDiagonal) {
    struct Case {
        const char* name;
        double sink;
        std::function<void(FlatOnTwoFaces&)> shape;
        int32_t stars;
    };
    const Case cases[] = {
        {"nearly flat kept faces", 0.01, nullptr, 1},
        {"a deeper fold", 0.1, nullptr, 1},
        {"a face on the edge is an interface (another label)", 0.01, [](FlatOnTwoFaces& f) { f.labels[2] = 2; }, 0},
        {"the star is open (a tet missing)", 0.01,
         [](FlatOnTwoFaces& f) {
             f.tets.pop_back();
             f.labels.pop_back();
         },
         0},
        {"no sliver", 0.6, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatOnTwoFaces f(c.sink);
        if (c.shape) c.shape(f);
        CoarseCDT m = build(f.pts, f.tets, f.labels);
        const Snapshot before(m);
        const double old_worst = worst_angle(m);
        const size_t tets = m.num_tets();
        const std::string log = kor_opt_test::capture_log(
            [&] { EXPECT_EQ(tn::insert_edge_star_points(m, true), c.stars); });
        expect_pass_kept("edge stars", before, m, +1, c.stars, false);
        if (c.stars == 0) {
            EXPECT_EQ(m.num_tets(), tets);
            EXPECT_EQ(log, "");
            continue;
        }
        // The four tets around a d become eight around the new point, which
        // belongs to no node; the two kept faces are faces of two of them.
        EXPECT_EQ(m.num_tets(), 8u);
        EXPECT_EQ(m.num_points(), 7u);
        EXPECT_EQ(m.point_id.back(), -1);
        EXPECT_EQ(m.fixed.back(), 0);
        EXPECT_GT(worst_angle(m), old_worst + 1);
        EXPECT_EQ(log, "[steiner] 1 edge stars -> 8 tets\n");
    }
}

TEST(EdgeStars, RunOnlyWhenAskedFor) {
    // The driver calls the pass after the Steiner points only with
    // use_edge_stars; its points count as Steiner points.
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        FlatOnTwoFaces f(0.01);
        tn::Mesh mesh;
        for (const Point& p : f.pts) mesh.nodes.insert(mesh.nodes.end(), p.begin(), p.end());
        for (const auto& t : f.tets) mesh.tets.insert(mesh.tets.end(), t.begin(), t.end());
        mesh.tet_labels = f.labels;
        tn::OptParams params;
        params.rounds = 1;
        params.use_steiner = true;
        params.use_edge_stars = asked;
        int32_t calls = 0;
        tn::OptPasses passes = tn::default_opt_passes();
        passes.insert_edge_star_points = [&](CoarseCDT& m, bool v) {
            ++calls;
            return tn::insert_edge_star_points(m, v);
        };
        const tn::OptStats stats = kor_opt_test::optimize_with(mesh, params, passes);
        EXPECT_EQ(calls, asked ? 1 : 0);
        EXPECT_EQ(stats.steiner, asked ? 1 : 0);
    }
}

// ---- vertex moves -------------------------------------------------------------

// A star of one free point v (index 6) inside an octahedron whose corners
// are on the boundary.
struct OctaStar {
    std::vector<Point> pts;
    std::vector<std::array<int32_t, 4>> tets;
    OctaStar(const Point& v, const std::array<Point, 6>& jitter) {
        for (int a = 0; a < 3; ++a)
            for (double s : {1.0, -1.0}) {
                Point p = jitter[size_t(2 * a + (s < 0))];
                p[size_t(a)] += s;
                pts.push_back(p);
            }
        pts.push_back(v);
        for (int32_t x : {0, 1})
            for (int32_t y : {2, 3})
                for (int32_t z : {4, 5}) tets.push_back({x, y, z, 6});
    }
    CoarseCDT mesh() const { return build(pts, tets, std::vector<int32_t>(tets.size(), 1)); }
};

TEST(VertexMoves, StepFactorsAgainstAnIndependentEvaluation) {
    // Random stars: the best of the three steps towards the neighbours' mean
    // is worked out with CGAL's angles and exact signs.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::map<double, size_t> winners;  // step factor (0: no move) -> cases
    size_t compared = 0;
    for (int i = 0; i < 1500; ++i) {
        std::array<Point, 6> jitter;
        const double spread = i % 2 ? 0.3 : 0.6;
        for (Point& j : jitter) j = {spread * u(rng), spread * u(rng), spread * u(rng)};
        const Point v{0.6 * u(rng), 0.6 * u(rng), 0.6 * u(rng)};
        const OctaStar star(v, jitter);
        // Only stars whose tets all have one orientation.
        // (The corner order alternates with the octant.)
        std::set<int> signs;
        for (const auto& t : star.tets)
            signs.insert(int(CGAL::orientation(epick(star.pts[size_t(t[0])].data()), epick(star.pts[size_t(t[1])].data()),
                                               epick(star.pts[size_t(t[2])].data()), epick(star.pts[size_t(t[3])].data()))) *
                         ((t[0] + t[1] + t[2]) % 2 ? -1 : 1));
        if (signs.size() != 1 || signs.count(0)) continue;
        CoarseCDT m = star.mesh();
        const auto angle_at = [&](const Point& x) {
            double worst = 180;
            for (const auto& t : star.tets) {
                const double* p[4];
                for (int c = 0; c < 4; ++c) p[c] = t[size_t(c)] == 6 ? x.data() : star.pts[size_t(t[size_t(c)])].data();
                worst = std::min(worst, kor_opt_test::cgal_min_dihedral(p[0], p[1], p[2], p[3]));
            }
            return worst;
        };
        const auto valid_at = [&](const Point& x) {
            for (const auto& t : star.tets) {
                const double *p[4], *q[4];
                for (int c = 0; c < 4; ++c) {
                    q[c] = star.pts[size_t(t[size_t(c)])].data();
                    p[c] = t[size_t(c)] == 6 ? x.data() : q[c];
                }
                const CGAL::Mpzf now = exact_det(q[0], q[1], q[2], q[3]), then = exact_det(p[0], p[1], p[2], p[3]);
                if (CGAL::sign(now) != CGAL::sign(then) || std::fabs(CGAL::to_double(then)) < 1e-12) return false;
            }
            return true;
        };
        Point c{0, 0, 0};
        for (size_t k = 0; k < 6; ++k)
            for (int d = 0; d < 3; ++d) c[size_t(d)] += star.pts[k][size_t(d)] / 6;
        const double m0 = angle_at(v);
        double best = m0, best_a = 0;
        if (m0 < 25)
            for (double a : {1.0, 0.6, 0.3}) {
                const Point x{v[0] + a * (c[0] - v[0]), v[1] + a * (c[1] - v[1]), v[2] + a * (c[2] - v[2])};
                if (!valid_at(x)) continue;
                const double angle = angle_at(x);
                if (angle > best) {
                    best = angle;
                    best_a = a;
                }
            }
        if (!(best > m0 + 1e-6)) best_a = 0;
        // Skip the rare near-ties that rounding could decide either way.
        if (m0 < 25 && std::fabs(m0 - 25) < 1e-9) continue;
        const int32_t moves = tn::smooth_interior(m, 1, false);
        ASSERT_EQ(moves, best_a > 0 ? 1 : 0) << "case " << i;
        const Point expect = best_a > 0 ? Point{v[0] + best_a * (c[0] - v[0]), v[1] + best_a * (c[1] - v[1]),
                                                v[2] + best_a * (c[2] - v[2])}
                                        : v;
        for (int d = 0; d < 3; ++d) EXPECT_NEAR(m.point(6)[d], expect[size_t(d)], 1e-12) << "case " << i;
        ++winners[best_a];
        ++compared;
    }
    EXPECT_GE(compared, 100u);
    for (double a : {0.0, 1.0, 0.6, 0.3}) EXPECT_GT(winners[a], 0u) << "no case where step " << a << " wins";
}

TEST(VertexMoves, NoPoorStarMovesNothing) {
    const OctaStar star({0, 0, 0}, {});
    CoarseCDT m = star.mesh();
    const std::string log = kor_opt_test::capture_log([&] { EXPECT_EQ(tn::smooth_interior(m, 4, true), 0); });
    EXPECT_EQ(log, "[smooth] pass 0: moved 0 interior verts (0 colours)\n");
    EXPECT_EQ(m.move_failed, std::vector<uint8_t>(7, 0));
}

TEST(VertexMoves, MoveCacheSkipsAnUnchangedStarOnly) {
    const OctaStar star({0.3, 0.35, -0.2}, {});
    CoarseCDT fresh = star.mesh();
    ASSERT_EQ(tn::smooth_interior(fresh, 1, false), 1) << "the point can move";

    CoarseCDT m = star.mesh();
    tn::g_opt_vmax = 1e-6;  // blocks every trial
    EXPECT_EQ(tn::smooth_interior(m, 1, false), 0);
    tn::g_opt_vmax = 0;
    EXPECT_EQ(m.move_failed[6], 1);
    EXPECT_EQ(tn::smooth_interior(m, 1, false), 0) << "unchanged star: not looked at";
    m.xyz[0] += 1e-9;  // a neighbour moves
    EXPECT_EQ(tn::smooth_interior(m, 1, false), 1);
    EXPECT_EQ(m.move_failed[6], 0);
}

TEST(VertexMoves, ColourClassesKeepNeighboursApart) {
    struct Case {
        const char* name;
        CoarseCDT mesh;
        int every;  // every n-th point is a candidate
    };
    // A hub: one point with 300 neighbours on a sphere.
    std::vector<Point> hub_pts = {{0, 0, 0}};
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    for (int i = 0; i < 300; ++i) {
        const double x = g(rng), y = g(rng), z = g(rng), r = std::sqrt(x * x + y * y + z * z);
        hub_pts.push_back({x / r, y / r, z / r});
    }
    Case cases[] = {
        {"random points, all", kor_opt_test::delaunay_mesh(3000, 5), 1},
        {"random points, every third", kor_opt_test::delaunay_mesh(3000, 5), 3},
        {"a hub", kor_opt_test::delaunay_build(hub_pts), 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoarseCDT& m = c.mesh;
        std::vector<int32_t> offsets, list;
        tn::build_v2t(m, offsets, list);
        std::vector<uint8_t> candidate(m.num_points(), 0);
        for (size_t v = 0; v < candidate.size(); v += size_t(c.every)) candidate[v] = 1;
        const auto classes = tn::colour_classes(m, offsets, list, candidate);
        std::vector<int32_t> colour(m.num_points(), -1);
        for (size_t k = 0; k < classes.size(); ++k) {
            EXPECT_FALSE(classes[k].empty());
            EXPECT_TRUE(std::is_sorted(classes[k].begin(), classes[k].end()));
            for (int32_t v : classes[k]) {
                EXPECT_EQ(colour[size_t(v)], -1) << "point " << v << " in two classes";
                colour[size_t(v)] = int32_t(k);
            }
        }
        for (size_t v = 0; v < candidate.size(); ++v) EXPECT_EQ(candidate[v] != 0, colour[v] >= 0);
        size_t clashes = 0;
        for (size_t t = 0; t < m.num_tets(); ++t)
            for (int i = 0; i < 4; ++i)
                for (int j = i + 1; j < 4; ++j) {
                    const int32_t a = colour[size_t(m.tets[4 * t + size_t(i)])], b = colour[size_t(m.tets[4 * t + size_t(j)])];
                    clashes += a >= 0 && a == b && a < 64;
                }
        EXPECT_EQ(clashes, 0u);
        EXPECT_LT(classes.size(), 64u);
    }
}

}  // namespace

// Each colour class moves on every core: the points, the move cache and the
// count equal one thread's on a random Delaunay mesh full of poor stars
// (large classes, many ranges each).
TEST(VertexMoves, EightThreadsMoveThePointsOfOne) {
    CoarseCDT start = kor_opt_test::delaunay_mesh(20000, 7);
    kor_opt_test::connect(start);
    CoarseCDT m[2] = {start, start};
    int32_t moves[2];
    for (int i = 0; i < 2; ++i) {
        tn::set_opt_threads(i == 0 ? 1 : 8);
        moves[i] = tn::smooth_interior(m[i], 3, false);
    }
    tn::set_opt_threads(0);
    EXPECT_GT(moves[0], 1000);
    EXPECT_EQ(moves[1], moves[0]);
    EXPECT_TRUE(m[1].xyz == m[0].xyz);
    EXPECT_EQ(m[1].move_failed, m[0].move_failed);
    EXPECT_EQ(m[1].move_sig, m[0].move_sig);
}

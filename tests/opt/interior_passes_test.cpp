// Edge collapses, Steiner points and vertex moves: decisions on small
// meshes against an independent evaluation with CGAL's angles and exact
// determinants, the colouring and the move cache, the hash constants
// against hand-computed values, and every pass of full runs on peer meshes
// checked with exact arithmetic.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "driver/kor_mode_optimize.h"
#include "kit/support/kit_oracle.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/detail/interior_passes.h"
#include "opt/detail/opt_passes.h"
#include "exact_oracle.h"
#include "opt_fixtures.h"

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

// Points that no pass may move or remove: on a marked face, or fixed.
std::multiset<Point> kept_points(const CoarseCDT& m) {
    std::vector<uint8_t> on_face;
    tn::boundary_vertices(m, on_face);
    std::multiset<Point> kept;
    for (size_t p = 0; p < m.num_points(); ++p)
        if (on_face[p] || m.fixed[p]) kept.insert(at(m, int32_t(p)));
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

// What a pass must leave behind, checked after every call: a valid mesh,
// the label volumes, the region faces and the kept points as before, new
// tets away from flat and within the limits, and the used points changed
// by `per_call` per counted change.
struct Snapshot {
    std::map<int32_t, CGAL::Mpzf> volumes;
    std::set<std::pair<std::array<Point, 3>, std::pair<int32_t, int32_t>>> faces;
    std::multiset<Point> kept;
    std::multiset<GeoTet> tets;
    size_t used;
    explicit Snapshot(const CoarseCDT& m)
        : volumes(kor_opt_test::label_volumes(m)), faces(geo_region_faces(m)), kept(kept_points(m)),
          tets(geo_tets(m)), used(count_used(m)) {}
};

void expect_pass_kept(const Snapshot& before, const CoarseCDT& m, int per_change, int32_t changes,
                      bool radius_edge_guard) {
    EXPECT_EQ(check_mesh(m), "");
    const auto volumes = kor_opt_test::label_volumes(m);
    ASSERT_EQ(volumes.size(), before.volumes.size());
    for (const auto& [label, v] : before.volumes) EXPECT_LE(relative(volumes.at(label), v), 1e-12) << label;
    EXPECT_EQ(geo_region_faces(m), before.faces);
    std::multiset<Point> present;
    const auto used = used_points(m);
    for (size_t p = 0; p < m.num_points(); ++p)
        if (used[p]) present.insert(at(m, int32_t(p)));
    for (const Point& p : before.kept) EXPECT_TRUE(present.count(p)) << "a kept point is gone";
    EXPECT_EQ(int64_t(count_used(m)), int64_t(before.used) + per_change * changes);
    size_t fresh = 0;
    for (size_t t = 0; t < m.num_tets(); ++t) {
        const GeoTet g = geo_tet(m, t);
        if (before.tets.count(g)) continue;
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
struct CheckedPasses {
    int32_t collapses = 0, steiner = 0, moves = 0;
    tn::OptPasses table() {
        tn::OptPasses p = tn::default_opt_passes();
        p.collapse_interior = [this](CoarseCDT& m, bool v) {
            const Snapshot before(m);
            const int32_t w = tn::collapse_interior(m, v);
            expect_pass_kept(before, m, -1, w, true);
            collapses += w;
            return w;
        };
        p.insert_steiner_slivers = [this](CoarseCDT& m, bool v) {
            const Snapshot before(m);
            const int32_t x = tn::insert_steiner_slivers(m, v);
            expect_pass_kept(before, m, +1, x, false);
            EXPECT_EQ(int64_t(m.num_tets()), int64_t(before.tets.size()) + 4 * x);
            steiner += x;
            return x;
        };
        p.move_interior_points = [this](CoarseCDT& m, int32_t passes, bool v) {
            const Snapshot before(m);
            const std::vector<int32_t> tets = m.tets, labels = m.labels;
            const int32_t n = tn::smooth_interior(m, passes, v);
            expect_pass_kept(before, m, 0, 0 * n, false);
            EXPECT_EQ(m.tets, tets);
            EXPECT_EQ(m.labels, labels);
            EXPECT_EQ(m.move_failed.size(), m.num_points());
            moves += n;
            return n;
        };
        return p;
    }
};

// The peer meshes: the kit's tets of oneK, tetgen's of a surface and a PLC,
// CGAL Mesh_3's of the 2 mm tissue atlas and our own mesh of the 2 mm
// white-matter atlas.
std::vector<std::pair<std::string, tn::Mesh>> peer_meshes(const kor_test::ScratchDir& dir) {
    std::vector<std::pair<std::string, tn::Mesh>> meshes;
    const auto run_to_mesh = [&](const std::string& name, const std::vector<std::string>& args) {
        const auto r = kor_test::run_korvane(args, dir.path());
        if (r.exit_code == 0) meshes.emplace_back(name, tn::read_mesh((dir / (name + ".jmsh")).string()));
    };
    const auto onek = kor_test::shared_data("points/oneK.xyz");
    if (!onek.empty()) run_to_mesh("oneK", {"--mode", "tessellate", "-i", onek.string(), "-o", "oneK.jmsh"});
    const auto elephant = kor_test::shared_data("surfaces/elephant.off");
    if (!elephant.empty()) meshes.emplace_back("elephant", kor_opt_test::tetgen_mesh(elephant, "-pAQ", dir.path()));
    const auto poly = kor_test::shared_data("plc/tetgen-example.poly");
    if (!poly.empty()) meshes.emplace_back("tetgen-example", kor_opt_test::tetgen_mesh(poly, "-pAQ", dir.path()));
    const auto atlas = kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz");
    if (!atlas.empty()) meshes.emplace_back("mesh3-atlas", kor_opt_test::cgal_image_mesh(atlas, 8.0));
    const auto jhu = kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz");
    if (!jhu.empty()) run_to_mesh("jhu", {"-i", jhu.string(), "-o", "jhu.jmsh"});
    return meshes;
}

TEST(InteriorPasses, EveryPassOnPeerMeshesKeepsTheMeshExact) {
    KOR_OPT_REQUIRE(kor_test::system_file("/usr/bin/tetgen"));
    KOR_OPT_REQUIRE(kor_test::shared_data("points/oneK.xyz"));
    KOR_OPT_REQUIRE(kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz"));
    kor_test::ScratchDir dir;
    const auto meshes = peer_meshes(dir);
    ASSERT_EQ(meshes.size(), 5u);
    size_t compared = 0;
    for (const auto& [name, mesh] : meshes) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(mesh.tets.empty());
        tn::TetOut out;
        tn::Nodes nodes;
        std::vector<double> xyz;
        tn::optimizer_input(mesh, out, nodes, xyz);
        tn::OptParams params;
        params.rounds = 3;
        params.use_flips32 = params.use_flips23 = params.use_kites = true;
        params.use_collapse = params.use_steiner = params.use_moves = true;
        params.kite_angle = 10;
        params.guard_q = 3;
        tn::OptStats stats{};
        CheckedPasses checked;
        tn::optimize_mesh_with(out, nodes, params, stats, &xyz, checked.table());
        EXPECT_GT(checked.collapses, 0);
        EXPECT_GT(checked.moves, 0);
        EXPECT_EQ(stats.collapses, checked.collapses);
        EXPECT_EQ(stats.steiner, checked.steiner);
        // Every node that is not interior is still there with its input coordinates.
        std::set<Point> result;
        for (size_t i = 0; i + 2 < xyz.size(); i += 3) result.insert({xyz[i], xyz[i + 1], xyz[i + 2]});
        tn::Nodes input_nodes;
        tn::TetOut input_out;
        std::vector<double> input_xyz;
        tn::optimizer_input(mesh, input_out, input_nodes, input_xyz);
        for (size_t i = 0; i < input_nodes.typ.size(); ++i)
            if (input_nodes.typ[i] != 0)
                EXPECT_TRUE(result.count({input_xyz[3 * i], input_xyz[3 * i + 1], input_xyz[3 * i + 2]}))
                    << "node " << i;
        ++compared;
    }
    EXPECT_EQ(compared, 5u);
}

TEST(InteriorPasses, OptimizeModeLinesAndAdjacencyCheck) {
    const auto onek = kor_test::shared_data("points/oneK.xyz");
    KOR_OPT_REQUIRE(onek);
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
    for (const auto& [what, re] : lines) EXPECT_TRUE(std::regex_search(r.err, std::regex(re))) << what;
    EXPECT_FALSE(std::regex_search(r.err, std::regex("entries differ\n.*[1-9]\\d* of \\d+ entries differ")));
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
    std::vector<double> xyz;
    for (const Point& p : pts) xyz.insert(xyz.end(), p.begin(), p.end());
    const tn::TetMesh tm = kor_test::delaunay(xyz);
    std::vector<std::array<int32_t, 4>> tets;
    for (uint64_t t = 0; t < tm.numTets(); ++t)
        if (!tm.isGhost(t))
            tets.push_back({int32_t(tm.tet_node[4 * t]), int32_t(tm.tet_node[4 * t + 1]),
                            int32_t(tm.tet_node[4 * t + 2]), int32_t(tm.tet_node[4 * t + 3])});
    CoarseCDT m = build(pts, tets, std::vector<int32_t>(tets.size(), 1));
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

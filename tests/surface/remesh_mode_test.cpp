// Modes remesh and repair end to end, and the rasterizer beside CGAL: the
// sphere's volume and Hausdorff distance, nested spheres beside tetgen
// -pQAA's regions, the crossing bones under every overlap rule (the union
// beside CGAL's do_intersect of every pair), repaired open surfaces under
// mode check, the flood line, the refusals, and the band field against
// CGAL's Side_of_triangle_mesh and AABB-tree distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "kit/support/recovery_cases.h"
#include "meshio/kor_meshio.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"
#include "surface/detail/raster.h"
#include "surface/detail/regions.h"
#include "surface/kor_remesh.h"
#include "surface_fixtures.h"
#include "surface_peer.h"

namespace {

namespace fs = std::filesystem;
using surface_peer::Solid;

// A plain substring search, so brackets and dots in a log line need no escaping; lines with
// varying numbers go through kor_test::re_search instead.
bool log_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using surface_fixtures::det;
using surface_fixtures::tet_volumes;
using surface_fixtures::append_mesh;
using surface_fixtures::write_off;

// A surface of the nodes for CGAL's queries; every face taken.
Solid cgal_mesh(const std::vector<double>& nodes, const std::vector<std::array<int32_t, 3>>& faces) {
    Solid solid(nodes, faces);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one.
    EXPECT_EQ(solid.refused_faces(), 0u);
    return solid;
}

std::vector<std::array<int32_t, 3>> triangles(const tn::Mesh& m) {
    std::vector<std::array<int32_t, 3>> out;
    // Testing t + 2 against the size, rather than t against size - 2, keeps the unsigned
    // arithmetic from wrapping on an empty mesh.
    for (size_t t = 0; t + 2 < m.tris.size(); t += 3) out.push_back({m.tris[t], m.tris[t + 1], m.tris[t + 2]});
    return out;
}

// The faces of the tets that no other tet shares, outward.
std::vector<std::array<int32_t, 3>> tet_boundary(const tn::Mesh& m) {
    // The key is the face's sorted corners, so two tets that meet at a face find the same entry;
    // the value holds the number of tets and the face in its oriented order.
    std::map<std::array<int32_t, 3>, std::pair<int, std::array<int32_t, 3>>> seen;
    // Row k leaves out corner k. The windings point outward for a tet of positive det; the sign
    // test below handles the others.
    static const int face[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    for (size_t t = 0; 4 * t + 3 < m.tets.size(); ++t) {
        const int32_t* v = &m.tets[4 * t];
        // Orient by the tet's sign so that every face points out.
        const double* p[4];
        for (int k = 0; k < 4; ++k) p[k] = &m.nodes[3 * size_t(v[k])];
        const double sign = det(p[0], p[1], p[2], p[3]);
        for (const auto& f : face) {
            std::array<int32_t, 3> tri{v[f[0]], v[f[1]], v[f[2]]};
            // Exchanging two corners reverses the winding, which makes a face of a negative tet
            // point outward too.
            if (sign < 0) std::swap(tri[1], tri[2]);
            std::array<int32_t, 3> key = tri;
            std::sort(key.begin(), key.end());
            auto& entry = seen[key];
            ++entry.first;
            // A second tet overwrites the first one's winding. That does no harm, since faces
            // counted twice are dropped below.
            entry.second = tri;
        }
    }
    std::vector<std::array<int32_t, 3>> out;
    // An interface between two labels is shared by two tets and so drops out as well: the result
    // bounds the whole mesh, not its single regions.
    for (const auto& [key, entry] : seen)
        if (entry.first == 1) out.push_back(entry.second);
    return out;
}

TEST(RemeshMode, SphereVolumeAndHausdorff) {
    const auto path = kor_test::shared_data("surfaces/sphere.off");
    KOR_REQUIRE_FILE(path);
    kor_test::ScratchDir dir;
    // Must stay equal to the --raster-voxel text below, because the Hausdorff bound at the end is
    // one voxel.
    const double h = 0.02;
    const auto run = kor_test::run_korvane({"--mode", "remesh", "-i", path.string(), "--raster-voxel", "0.02", "-o", "s.jmsh"},
                                           dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(log_has(run.err, "[remesh] surfaces: unlabelled, 320 faces -> 1 enclosed cells, by the faces' orientation: "
                             "inner/outer labels from the cells\n"))
        << run.err;
    // A regular expression, since the number of exposed parts and the milliseconds are left open;
    // the face count, the region count and the raster size are fixed.
    EXPECT_TRUE(kor_test::re_search(run.err, "\\[remesh\\] 320 faces \\(0 reoriented; [0-9]+ exposed faces / parts, the "
                                                "rest buried\\) -> 1 region\\(s\\) of 1 shells on a 59 x 59 x 59 raster of 0\\.02  "
                                                "\\([0-9]+ ms\\)\n"))
        << run.err;
    const tn::Mesh out = tn::read_mesh((dir / "s.jmsh").string());
    const auto volumes = tet_volumes(out);
    ASSERT_EQ(volumes.size(), 1u);
    // Two percent of the input's volume, about 0.0101 either way.
    EXPECT_NEAR(volumes.begin()->second, 0.5059521, 0.02 * 0.5059521);

    const tn::Mesh in = tn::read_mesh(path.string());
    const Solid ours = cgal_mesh(out.nodes, tet_boundary(out));
    const Solid theirs = cgal_mesh(in.nodes, triangles(in));
    const double hausdorff = surface_peer::hausdorff(ours, theirs);
    std::printf("[ remesh ] sphere: volume %.6f (input 0.5059521), Hausdorff %.4f, voxel %.4f\n",
                volumes.begin()->second, hausdorff, h);
    // Volume alone could agree while the shape is off; this bounds the largest distance between
    // the two surfaces by one voxel, 0.02.
    EXPECT_LT(hausdorff, h);
}

// Mode remesh's own settings of the volume road (half a voxel of
// smoothing, 60 relaxation iterations, one ODT pass) hold unless the
// command line gives them: the defaults mesh the sphere exactly as the
// three options given by hand, a given --iters or --sigma wins.
TEST(RemeshMode, SurfaceSettingsUnlessGiven) {
    const auto path = kor_test::shared_data("surfaces/sphere.off");
    KOR_REQUIRE_FILE(path);
    kor_test::ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string relax;     // the start of the relaxation line
        bool same_as_default;  // the mesh of the defaults, node for node
    };
    // The case without arguments has to stay first: its mesh becomes the reference for the later
    // ones, and its own comparison is with itself.
    const std::vector<Case> cases = {
        {{}, "[relax] 60 iterations, ", true},
        {{"--sigma", "0.5", "--iters", "60", "--smooth", "1"}, "[relax] 60 iterations, ", true},
        {{"--iters", "70"}, "[relax] 70 iterations, ", false},
        {{"--sigma", "1"}, "[relax] 60 iterations, ", false},
    };
    tn::Mesh defaults;
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& a : c.args) text += a + " ";
        SCOPED_TRACE(text);
        std::vector<std::string> args{"--mode", "remesh", "-i", path.string(), "--raster-voxel", "0.02", "-o", "s.jmsh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = kor_test::run_korvane(args, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // The leading newline ties the match to the start of a log line.
        EXPECT_TRUE(log_has(run.err, "\n" + c.relax)) << run.err;
        const tn::Mesh out = tn::read_mesh((dir / "s.jmsh").string());
        if (c.args.empty()) defaults = out;
        // Exact comparison of coordinates and tets, without a tolerance, so this also relies on
        // two runs with equal settings giving identical meshes. The last two cases must differ,
        // which shows that the given option reached the mesher.
        EXPECT_EQ(out.nodes == defaults.nodes && out.tets == defaults.tets, c.same_as_default);
    }
}

TEST(RemeshMode, NestedSpheresBesideTetgen) {
    const auto inner = kor_test::shared_data("surfaces/sphere.off");
    const auto outer = kor_test::shared_data("surfaces/larger_sphere.off");
    KOR_REQUIRE_FILE(inner);
    KOR_REQUIRE_FILE(outer);
    KOR_SKIP_UNLESS(!kor_test::system_file("/usr/bin/tetgen").empty(), "tetgen not on this machine");
    tn::Mesh both = tn::read_mesh(inner.string());
    // Both spheres go into one surface without labels, so the program has to find the nesting from
    // the geometry.
    append_mesh(both, tn::read_mesh(outer.string()));
    kor_test::ScratchDir dir;
    write_off(dir / "two.off", both);
    const auto run =
        kor_test::run_korvane({"--mode", "remesh", "-i", "two.off", "--raster-voxel", "0.025", "-o", "two.jmsh"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(log_has(run.err, ") -> 2 region(s) on a ")) << run.err;

    kor_test::Plc plc;
    plc.xyz = both.nodes;
    plc.tri.assign(both.tris.begin(), both.tris.end());
    const auto theirs = kor_test::tetgen_regions(plc, "-pQAA", dir.path().string());
    ASSERT_EQ(theirs.exit_code, 0);
    ASSERT_EQ(theirs.volumes.size(), 2u);  // ascending: the ball, then the shell
    // The tight bound pins tetgen to known volumes before it serves as the reference. The ball's
    // value is the one the single sphere is held to above.
    EXPECT_NEAR(theirs.volumes[0], 0.5059521, 1e-6);
    EXPECT_NEAR(theirs.volumes[1], 3.6545742, 1e-6);
    const auto ours = tet_volumes(tn::read_mesh((dir / "two.jmsh").string()));
    ASSERT_EQ(ours.size(), 2u);
    // The two orders are opposite: our label 1 is the shell and label 2 the ball, while tetgen's
    // list has the ball at 0 and the shell at 1.
    std::printf("[ remesh ] nested spheres: shell %.6f ball %.6f; tetgen %.6f %.6f\n", ours.at(1), ours.at(2),
                theirs.volumes[1], theirs.volumes[0]);
    EXPECT_NEAR(ours.at(2), theirs.volumes[0], 0.02 * theirs.volumes[0]);
    EXPECT_NEAR(ours.at(1), theirs.volumes[1], 0.02 * theirs.volumes[1]);
}

// Connected pieces of a mesh by shared nodes.
std::vector<std::vector<std::array<int32_t, 3>>> pieces(const tn::Mesh& m) {
    // Union-find with one entry per node. Nodes that no face uses stay their own roots but yield
    // no piece, since the groups below are filled from faces.
    std::vector<int32_t> parent(m.nodes.size() / 3);
    std::iota(parent.begin(), parent.end(), 0);
    // Follows parents up to the root and points the nodes it passes at their grandparents, which
    // shortens later walks.
    auto find = [&](int32_t i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        return i;
    };
    const auto tris = triangles(m);
    for (const auto& t : tris) {
        parent[size_t(find(t[1]))] = find(t[0]);
        parent[size_t(find(t[2]))] = find(t[0]);
    }
    std::map<int32_t, std::vector<std::array<int32_t, 3>>> by_root;
    // A separate pass after all the joins, because a root found earlier could still have been
    // linked under another one.
    for (const auto& t : tris) by_root[find(t[0])].push_back(t);
    std::vector<std::vector<std::array<int32_t, 3>>> out;
    for (auto& [root, list] : by_root) out.push_back(std::move(list));
    return out;
}

// Per voxel the region labels whose channel is above one half (field
// above 0); voxels where some channel is exactly one half get no entry.
std::map<size_t, std::vector<int>> claims(const tn::Tpm& tpm) {
    // Channels lie one after another, nvox values each, so channel c at voxel v is at c * nvox +
    // v. Channel 0 is passed over here.
    const size_t nvox = size_t(tpm.nx) * size_t(tpm.ny) * size_t(tpm.nz);
    std::map<size_t, std::vector<int>> sets;
    for (size_t v = 0; v < nvox; ++v) {
        std::vector<int> set;
        bool clear = true;
        for (int c = 1; c < tpm.nchan && clear; ++c) {
            const float p = tpm.prob[size_t(c) * nvox + v];
            clear = p != 0.5f;
            // Labels are added in ascending order; the max and min rules below depend on it when
            // they take the last and the first.
            if (p > 0.5f) set.push_back(c);
        }
        // An empty set means that no region claims the voxel, while an absent entry means that the
        // voxel is undecided and is not tested.
        if (clear) sets[v] = set;
    }
    return sets;
}

// The one region channel above one half at v, 0 for none, -1 for several.
int claimant(const tn::Tpm& tpm, size_t v) {
    const size_t nvox = size_t(tpm.nx) * size_t(tpm.ny) * size_t(tpm.nz);
    // Goes from 0 to the first label found, then to -1 at the second, and stays there: claims by
    // 3, 5 and 8 give 3, -1, -1.
    int found = 0;
    for (int c = 1; c < tpm.nchan; ++c)
        if (tpm.prob[size_t(c) * nvox + v] > 0.5f) found = found == 0 ? c : -1;
    return found;
}

TEST(RemeshMode, CrossingBonesUnderEveryRule) {
    const auto path = kor_test::shared_data("surfaces/bones.off");
    KOR_REQUIRE_FILE(path);
    const tn::Mesh bones = tn::read_mesh(path.string());
    const double h = 0.14;
    // The same bones and voxel size with another rule. The voxel numbers taken from one result are
    // looked up in the others, so the rules must share one grid.
    auto raster = [&](const std::string& rule, tn::RasterStats& stats) {
        tn::SurfLabelOptions options;
        options.overlap = rule;
        return tn::rasterize_surfaces(bones, h, stats, options);
    };
    tn::RasterStats union_stats;
    const tn::Tpm united = raster("union", union_stats);

    // The union beside CGAL: bones overlap on the raster when some voxel
    // centre lies inside both by Side_of_triangle_mesh; every such pair
    // must also intersect by do_intersect, and the union leaves one region
    // per component of the graph of those pairs.
    const auto parts = pieces(bones);
    // 26 pieces make 26 * 25 / 2 = 325 pairs, the number written out in the summary line below.
    ASSERT_EQ(parts.size(), 26u);
    std::vector<Solid> meshes;
    // Each solid gets the full node list but the faces of its own piece, so the node indices need
    // no renumbering.
    for (const auto& p : parts) meshes.push_back(cgal_mesh(bones.nodes, p));
    // A second union-find, over pieces instead of nodes. With 26 entries the walk to the root
    // stays short without path shortening.
    std::vector<size_t> group(parts.size());
    std::iota(group.begin(), group.end(), size_t(0));
    auto find = [&](size_t i) {
        while (group[i] != i) i = group[i];
        return i;
    };
    size_t crossing = 0, on_raster = 0;
    for (size_t a = 0; a < parts.size(); ++a)
        for (size_t b = a + 1; b < parts.size(); ++b) {
            if (!surface_peer::overlap(meshes[a], meshes[b])) continue;
            ++crossing;
            // A box holds its three minima first, then its three maxima, hence the index k + 3
            // below.
            const std::array<double, 6> box_a = meshes[a].box(), box_b = meshes[b].box();
            double lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                // The box common to both pieces. A point inside both must lie in it, so the scan
                // can leave out the rest of the raster; if the boxes are apart, lo exceeds hi and
                // the loops do not run.
                lo[k] = std::max(box_a[size_t(k)], box_b[size_t(k)]);
                hi[k] = std::min(box_a[size_t(k) + 3], box_b[size_t(k) + 3]);
            }
            bool shared = false;
            // The translation column of the row-major affine, taken as the centre of voxel 0. The
            // scan steps by h along x, y and z, so it needs a grid without rotation.
            const double o[3] = {united.affine[3], united.affine[7], united.affine[11]};
            // The ceil moves the start to the first voxel centre at or above lo. With an origin of
            // 0, h = 0.14 and lo = 0.3, the quotient 2.14 becomes 3 and the scan starts at 0.42.
            // The first shared centre ends all three loops.
            for (double z = o[2] + h * std::ceil((lo[2] - o[2]) / h); z <= hi[2] && !shared; z += h)
                for (double y = o[1] + h * std::ceil((lo[1] - o[1]) / h); y <= hi[1] && !shared; y += h)
                    for (double x = o[0] + h * std::ceil((lo[0] - o[0]) / h); x <= hi[0] && !shared; x += h) {
                        const double q[3] = {x, y, z};
                        shared = meshes[a].inside(q) && meshes[b].inside(q);
                    }
            // Pieces that cross without a voxel centre in common are not joined, because the
            // raster holds no sample that lies in both.
            if (!shared) continue;
            ++on_raster;
            group[find(b)] = find(a);
        }
    size_t components = 0;
    // Adds one for each piece that is its own root, which is the number of components.
    for (size_t i = 0; i < parts.size(); ++i) components += find(i) == i;
    std::printf("[ remesh ] bones: %zu of 325 pairs intersect (CGAL), %zu share a voxel centre, %zu components; union "
                "gives %d regions\n",
                crossing, on_raster, components, union_stats.regions);
    // Without one shared voxel centre the components would simply be the 26 pieces, and the union
    // rule would go untested.
    EXPECT_GT(on_raster, 0u);
    EXPECT_EQ(size_t(union_stats.regions), components);

    // The other rules on the claims of the untouched regions ("split").
    tn::RasterStats split_stats;
    const tn::Tpm split = raster("split", split_stats);
    EXPECT_EQ(split_stats.regions, 26);
    EXPECT_EQ(split_stats.shells, 26);
    // These sets hold the claims before an overlap is resolved; the rules below are checked
    // against them voxel by voxel.
    const auto sets = claims(split);
    struct Rule {
        std::string text;
        // Called with a non-empty set only, since front() and back() are undefined on an empty
        // vector; the loop below settles empty sets itself.
        int (*winner)(const std::vector<int>& set);  // 0 when the choice needs the volumes
    };
    const Rule rules[] = {
        {"max", [](const std::vector<int>& s) { return s.back(); }},
        {"min", [](const std::vector<int>& s) { return s.front(); }},
        {"order:3,1",
         [](const std::vector<int>& s) {
             // Traced through: {1, 3} gives 3, {1, 5} gives 1, {5} gives 5, and {5, 8} gives 0, as
             // neither listed label is there to decide.
             if (std::count(s.begin(), s.end(), 3)) return 3;
             if (std::count(s.begin(), s.end(), 1)) return 1;
             return s.size() == 1 ? s[0] : 0;
         }},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.text);
        tn::RasterStats stats;
        const tn::Tpm tpm = raster(rule.text, stats);
        EXPECT_EQ(stats.regions, 26);
        size_t overlaps = 0;
        for (const auto& [v, set] : sets) {
            const int expect = set.empty() ? 0 : rule.winner(set);
            // A 0 from the rule means no prediction, so the voxel is skipped; an empty set does
            // not skip and must end up unclaimed.
            if (!set.empty() && expect == 0) continue;
            // The expected value is never -1, so a voxel still claimed by several regions fails
            // here too.
            ASSERT_EQ(claimant(tpm, v), expect) << v;
            overlaps += set.size() > 1;
        }
        // Voxels with a single claim pass under any of these rules, so at least one real overlap
        // must have been compared.
        EXPECT_GT(overlaps, 0u);
    }

    // cells: one new label per combination, after the 26 of the bones.
    tn::RasterStats cell_stats;
    const tn::Tpm cells = raster("cells", cell_stats);
    std::map<std::vector<int>, int> label_of;
    for (const auto& [v, set] : sets) {
        const int got = claimant(cells, v);
        // Outside the overlaps the cells rule must leave the labels alone: one claim keeps its
        // label, none stays 0.
        if (set.size() < 2) {
            ASSERT_EQ(got, set.empty() ? 0 : set[0]) << v;
            continue;
        }
        ASSERT_GT(got, 26) << v;
        // emplace stores the label the first time a combination turns up and afterwards returns
        // the stored one, so a later voxel with the same combination must carry the same label.
        const auto [it, fresh] = label_of.emplace(set, got);
        ASSERT_EQ(it->second, got) << v;
    }
    EXPECT_GT(label_of.size(), 0u);
    // Ties the reported count to the combinations seen: with five of them, 31 regions are
    // expected.
    EXPECT_EQ(cell_stats.regions, 26 + int(label_of.size()));
}

TEST(RemeshMode, RepairedOpenSurfacesPassCheck) {
    struct Case {
        const char* file;
        const char* voxel;
    };
    const Case cases[] = {{"pig.stl", "2"}, {"mushroom.off", "0.03"}, {"gmsh-object.stl", "0.5"}};
    size_t ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = kor_test::shared_data(std::string("surfaces/") + c.file);
        if (path.empty()) {
            kor_test::missing_case(c.file);
            continue;
        }
        // Made anew for each surface, so the check cannot read a p.jmsh left by the case before.
        kor_test::ScratchDir dir;
        const auto run =
            kor_test::run_korvane({"--mode", "repair", "-i", path.string(), "--raster-voxel", c.voxel, "-o", "p.jmsh"}, dir.path());
        // ASSERT, because the check below reads the file that this run writes.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto check = kor_test::run_korvane({"--mode", "check", "-i", "p.jmsh"}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << check.err;
        EXPECT_TRUE(log_has(check.err, "[check] surface: 0 open edges, ")) << check.err;
        // The space before the 0 matters: without it, 10 self-intersections would match as well.
        EXPECT_TRUE(log_has(check.err, " 0 self-intersections\n")) << check.err;
        EXPECT_TRUE(log_has(check.err, "[check] OK\n")) << check.err;
        ++ran;
    }
    std::printf("[ repair ] %zu of 3 open surfaces repaired and checked\n", ran);
}

TEST(RemeshMode, FloodLineAndRefusals) {
    kor_test::ScratchDir dir;
    // A closed box split by an internal disc (three faces on every rim
    // edge) and one stray triangle, which leaves the labels to the raster.
    tn::Mesh split;
    surface_fixtures::add_split_box(split, 10);
    split.nodes.insert(split.nodes.end(), {25, 2, 2, 25, 8, 2, 25, 2, 8});
    // The indices 12 to 14 rely on the fixture having put exactly twelve nodes into the empty
    // mesh; a change there would attach this triangle to the box.
    split.tris.insert(split.tris.end(), {12, 13, 14});
    write_off(dir / "split.off", split);
    const auto flood = kor_test::run_korvane({"--mode", "remesh", "-i", "split.off", "--raster-voxel", "1", "-o", "f.jmsh"}, dir.path());
    ASSERT_EQ(flood.exit_code, 0) << flood.err;
    // The three open edges are those of the stray triangle; the disc's rim edges have three faces
    // and do not count as open.
    EXPECT_TRUE(log_has(flood.err, "[remesh] surfaces: unlabelled, 23 faces, 3 open edges: open surface: the rasterizer's "
                               "rules; cells flooded on the raster\n"))
        << flood.err;
    // The two regions are the halves on either side of the disc, as the stray triangle encloses
    // nothing. The text stops at the bracket because the time after it varies.
    EXPECT_TRUE(log_has(flood.err, "[remesh] 23 faces (0 reoriented; 0 exposed faces / parts, the rest buried) -> 2 "
                               "region(s) of 2 shells on a 34 x 19 x 19 raster of 1  ("))
        << flood.err;

    const auto sphere = kor_test::shared_data("surfaces/sphere.off");
    tn::Mesh nan_node;
    // The bad coordinate is the x of the fourth node, index 3 here; the message counts from one
    // and calls it node 4.
    nan_node.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, std::nan(""), 0, 1};
    nan_node.tris = {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2};
    write_off(dir / "nan.off", nan_node);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Case> cases = {
        {{"-i", "nan.off"}, "korvane: fatal: nan.off: 1 coordinates are not finite numbers (first at node 4)\n"},
    };
    // The sphere is about one unit across, so a voxel of 1e-5 asks for some 1e5 samples per axis,
    // or 1e15 in all. If the sphere file is not there, the NaN case still runs.
    if (!sphere.empty())
        cases.push_back({{"-i", sphere.string(), "--raster-voxel", "1e-5"},
                         "korvane: fatal: remesh: the raster would be too large; use a larger --raster-voxel\n"});
    else
        kor_test::missing_case("surfaces/sphere.off");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args{"--mode", "remesh", "-o", "x.jmsh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(run.exit_code, 1);
        // The whole error output is compared, so a refusal may print nothing besides its one line.
        EXPECT_EQ(run.err, c.err);
        // A refused run must not leave an output file behind.
        EXPECT_FALSE(fs::exists(dir / "x.jmsh"));
    }
}

// The band field of the samples' one shell beside CGAL: the inside flags
// against Side_of_triangle_mesh and the distances within the band against
// the AABB tree's, to 1e-6 of the voxel.
TEST(ShellFieldPeer, MatchesCgalOnSamples) {
    for (const char* name : {"elephant", "knot1"}) {
        SCOPED_TRACE(name);
        const auto path = kor_test::shared_data(std::string("surfaces/") + name + ".off");
        if (path.empty()) {
            kor_test::missing_case(name);
            continue;
        }
        const tn::Mesh mesh = tn::read_mesh(path.string());
        tn::Regions regions;
        tn::RasterStats stats;
        tn::build_regions(mesh, regions, stats, {});
        // ASSERT, because shells[0] is used below.
        ASSERT_EQ(regions.shells.size(), 1u);
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (size_t i = 0; i < mesh.nodes.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], mesh.nodes[i]);
            hi[i % 3] = std::max(hi[i % 3], mesh.nodes[i]);
        }
        tn::RasterGrid g;
        // Forty voxels along the longest side, so the grid's size does not depend on the model's
        // units.
        g.h = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) / 40;
        // Four voxels of margin on either side, plus one because samples outnumber steps by one. A
        // side of 12.3 voxels gives 13 + 9 = 22 samples; the last lies 21 - 4 = 17 voxels past the
        // minimum, 4.7 beyond the model. The margin thus exceeds the band of three.
        g.nx = int32_t(std::ceil((hi[0] - lo[0]) / g.h)) + 9;
        g.ny = int32_t(std::ceil((hi[1] - lo[1]) / g.h)) + 9;
        g.nz = int32_t(std::ceil((hi[2] - lo[2]) / g.h)) + 9;
        g.origin = {lo[0] - 4 * g.h, lo[1] - 4 * g.h, lo[2] - 4 * g.h};
        std::vector<float> f;
        tn::shell_field(regions.shells[0], g, stats, f);

        const Solid solid = cgal_mesh(mesh.nodes, triangles(mesh));
        // Has to match the width at which shell_field cuts off its distances, since the comparison
        // below clamps with it.
        const double band = 3 * g.h;
        size_t compared = 0, in_band = 0, inside = 0;
        for (int32_t k = 0; k < g.nz; ++k)
            for (int32_t j = 0; j < g.ny; ++j)
                for (int32_t i = 0; i < g.nx; ++i) {
                    // x runs fastest, then y, then z: the order in which shell_field fills f.
                    const size_t v = size_t(i) + size_t(g.nx) * (size_t(j) + size_t(g.ny) * size_t(k));
                    const double q[3] = {g.origin[0] + i * g.h, g.origin[1] + j * g.h, g.origin[2] + k * g.h};
                    const double d = std::sqrt(solid.squared_distance(q));
                    // On the surface itself rounding decides between inside and outside, so such
                    // samples are left out.
                    if (d <= 1e-6 * g.h) continue;
                    const bool in = solid.inside(q);
                    // The field is positive inside the shell, and its sign must be right beyond
                    // the band as well.
                    ASSERT_EQ(f[v] > 0, in) << i << " " << j << " " << k;
                    // Beyond the band the magnitude stays at its width: a sample 10 voxels away
                    // must hold 3 * h. Rounding to float costs below 2e-7 of h at that size, well
                    // within the tolerance.
                    ASSERT_NEAR(std::fabs(f[v]), std::min(d, band), 1e-6 * g.h) << i << " " << j << " " << k;
                    ++compared;
                    in_band += d < band;
                    inside += in;
                }
        std::printf("[ shell_field ] %s: %zu voxels beside CGAL (%zu inside, %zu within the band), %llu pieces of %zu faces\n",
                    name, compared, inside, in_band, static_cast<unsigned long long>(stats.exposed), mesh.tris.size() / 3);
        // Keeps the skip above from hollowing out the test: over 99 percent of the samples must
        // have been compared, and the next two lines ask for enough of them near the surface and
        // inside.
        EXPECT_GT(compared, size_t(g.nx) * size_t(g.ny) * size_t(g.nz) * 99 / 100);
        EXPECT_GT(in_band, 1000u);
        EXPECT_GT(inside, 1000u);
    }
}

}  // namespace

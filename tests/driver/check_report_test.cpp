// The mesh check and its printed report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "check_fixtures.h"
#include "driver/kor_check.h"
#include "driver/kor_faces.h"
#include "pool/log.h"
#include "pool/parallel_for.h"

namespace {

// capture() is a plain function without a context argument, so the text it receives has to land in
// a namespace-scope string. printed() empties the string, fills it and reads it back.
std::string g_log;
void capture(const char* text) { g_log += text; }

// Clearing first means the result holds this report alone, and setting the writer back to nullptr
// keeps later log output out of g_log. The text is returned as a copy, so a test can print a
// second report and still hold the first.
std::string printed(const tn::MeshReport& r, const std::string& name) {
    g_log.clear();
    tn::set_log_writer(capture);
    tn::print_report(r, name);
    tn::set_log_writer(nullptr);
    return g_log;
}

// Unit corner tet (0, 1, 2, 3) is positively oriented; node 4 lies below.
const std::vector<double> kFive = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.3, 0.3, -1};

TEST(CheckMesh, EmptyMeshIsOk) {
    const tn::MeshReport r = tn::check_mesh(tn::Mesh{});
    EXPECT_FALSE(tn::has_problems(r));
    EXPECT_EQ(printed(r, "empty"),
              "[check] empty: 0 nodes, 0 tets, 0 triangles\n"
              "[check] surface: 0 open edges, 0 junction edges, 0 region-boundary edges not closed, "
              "0 self-intersections\n"
              "[check] OK\n");
}

TEST(CheckMesh, EdgeChecksOfSmallSurfaces) {
    struct Case {
        const char* name;
        std::vector<int32_t> tris, labels;
        // An edge used by one triangle is open and one used by three is a junction. Three
        // triangles on edge 0-1 give one junction, and their other six edges are used once each,
        // so six are open. Unclosed counts edges where the surface of some region stops.
        uint64_t open, junction, unclosed;
    };
    // In the two-region case, faces 0 and 1 carry labels (1, 0) and faces 2 and 3 carry (2, 1).
    // Edges 0-2, 1-2, 0-3 and 1-3 each join one face of either pair, so region 2's surface ends
    // there, giving 4. Edges 0-1 and 2-3 join two faces with the same pair and stay closed.
    const std::vector<Case> cases = {
        {"one triangle labelled (1, 0)", {0, 1, 2}, {1, 0}, 3, 0, 3},
        {"one triangle unlabelled", {0, 1, 2}, {}, 3, 0, 0},
        {"three triangles on one edge", {0, 1, 2, 0, 1, 3, 0, 1, 4}, {}, 6, 1, 0},
        {"closed tet surface, two regions", {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}, {1, 0, 1, 0, 2, 1, 2, 1},
         0, 0, 4},
        {"closed tet surface, one region", {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}, {1, 0, 1, 0, 1, 0, 1, 0},
         0, 0, 0},
    };
    for (const Case& c : cases) {
        tn::Mesh m;
        m.nodes = kFive;
        m.tris = c.tris;
        m.tri_labels = c.labels;
        const tn::MeshReport r = tn::check_mesh(m);
        EXPECT_EQ(r.open_edges, c.open) << c.name;
        EXPECT_EQ(r.junction_edges, c.junction) << c.name;
        EXPECT_EQ(r.unclosed_edges, c.unclosed) << c.name;
        // Triangles that meet in a shared edge or corner do not count as crossing, even with three
        // of them on one edge.
        EXPECT_EQ(r.self_intersections, 0u) << c.name;
        // Junction edges are left out of the expected verdict because they are legal where regions
        // meet. The case with a junction is a problem on account of its six open edges.
        EXPECT_EQ(tn::has_problems(r), c.open + c.unclosed > 0) << c.name;
    }

    tn::Mesh one;
    one.nodes = kFive;
    one.tris = {0, 1, 2};
    one.tri_labels = {1, 0};
    // The whole text is compared. The 5 nodes include nodes 3 and 4, which the triangle does not
    // use, so unused nodes are counted and not reported.
    EXPECT_EQ(printed(tn::check_mesh(one), "tri.off"),
              "[check] tri.off: 5 nodes, 0 tets, 1 triangles\n"
              "[check] surface: 3 open edges, 0 junction edges, 3 region-boundary edges not closed, "
              "0 self-intersections\n"
              "[check] PROBLEMS FOUND\n");
}

TEST(CheckMesh, ClosedTwoLabelSurfaceFromTetsIsOk) {
    tn::Mesh m;
    m.nodes = kFive;
    // The two tets lie on either side of face (0, 1, 2) and are both positively oriented, so the
    // only thing between them is the label interface.
    m.tets = {0, 1, 2, 3, 0, 2, 1, 4};
    m.tet_labels = {1, 2};
    const tn::MeshReport from_tets = tn::check_mesh(m);
    EXPECT_EQ(from_tets.triangles, 0u);
    EXPECT_FALSE(tn::has_problems(from_tets));
    const std::string text = printed(from_tets, "two");
    // Only the first line is compared here, up to and including its newline. The note in brackets
    // appears because the mesh has tets and no triangles of its own.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "[check] two: 5 nodes, 2 tets, 0 triangles (region surfaces from the tets)\n");
    // The corner tet has volume 1/6, printed with six significant digits as 0.166667.
    EXPECT_NE(text.find("[check] volume per label: 1:0.166667 2:"), std::string::npos) << text;

    // The same surfaces as triangles with (inner, outer) pairs.
    tn::add_faces(m);
    // Dropping the tets and their labels leaves just the triangles and label pairs from
    // add_faces(), so the second check works on a pure surface mesh.
    m.tets.clear();
    m.tet_labels.clear();
    const tn::MeshReport surf = tn::check_mesh(m);
    // Two tets have eight faces, and the shared one is stored once: 4 + 4 - 1 = 7.
    EXPECT_EQ(surf.triangles, 7u);
    EXPECT_EQ(surf.open_edges, 0u);
    EXPECT_EQ(surf.unclosed_edges, 0u);
    // Each of these edges carries the interface face and one outer face of each tet, three
    // triangles in all. Both regions are still closed there, so neither the unclosed count nor the
    // verdict changes.
    EXPECT_EQ(surf.junction_edges, 3u);  // the edges of the interface face
    EXPECT_FALSE(tn::has_problems(surf));
    const std::string surf_text = printed(surf, "s");
    EXPECT_EQ(surf_text.find("[check] tets"), std::string::npos);
    EXPECT_EQ(surf_text.find("volume per label"), std::string::npos);
}

// Inversion is judged against the prevailing sign in the mesh, not against a fixed convention. A
// mesh whose tets are all negative therefore has no inverted tets, and one that mixes signs
// reports the rarer ones.
TEST(CheckMesh, OrientationCountsAndFlatTets) {
    tn::Mesh m;
    m.nodes = kFive;
    m.nodes.insert(m.nodes.end(), {1, 1, 0});  // node 5: in the plane z = 0
    m.tets = {0, 2, 1, 3, 0, 1, 2, 4};         // both negative
    tn::MeshReport r = tn::check_mesh(m);
    EXPECT_EQ(r.inverted, 0u);
    EXPECT_EQ(r.flat, 0u);

    // Two negative tets against one positive: the positive one is now the odd one out and is
    // counted.
    m.tets.insert(m.tets.end(), {0, 1, 2, 3});  // one positive among them
    r = tn::check_mesh(m);
    EXPECT_EQ(r.inverted, 1u);
    EXPECT_TRUE(tn::has_problems(r));

    // The flat tet has all four corners in z = 0, so its volume is exactly zero. It counts as flat
    // and as a sliver and pulls the smallest quality to 0, but it has no sign and so is not
    // inverted.
    m.tets = {0, 2, 1, 3, 0, 1, 2, 5};  // a negative tet and a flat one
    r = tn::check_mesh(m);
    EXPECT_EQ(r.inverted, 0u);
    EXPECT_EQ(r.flat, 1u);
    EXPECT_EQ(r.joe_liu_min, 0.0);
    EXPECT_EQ(r.slivers, 1u);
}

TEST(CheckMesh, QualityFiguresAndVolumes) {
    // Twenty copies of the corner tet in a row plus one long thin tet.
    tn::Mesh m;
    for (int i = 0; i < 21; ++i) {
        const double x = 3.0 * i;
        // Index of the first node of this tet, taken before its four nodes are appended. The tets
        // share no nodes, and the step of 3 in x keeps the unit ones apart.
        const int32_t b = int32_t(m.nodes.size() / 3);
        const double far = i == 20 ? 40.0 : 1.0;
        m.nodes.insert(m.nodes.end(), {x, 0, 0, x + far, 0, 0, x, 1, 0, x, 0, 1});
        m.tets.insert(m.tets.end(), {b, b + 1, b + 2, b + 3});
        m.tet_labels.push_back(i == 20 ? 7 : 3);
    }
    const tn::MeshReport r = tn::check_mesh(m);
    // Joe-Liu quality is 12 (3V)^(2/3) divided by the sum of the squared edge lengths. For the
    // corner tet 3V = 0.5, and three edges of squared length 1 plus three of 2 add up to 9, giving
    // about 0.84.
    const double corner_jl = 12.0 * std::pow(0.5, 2.0 / 3.0) / 9.0;
    // The thin tet has 3V = 20 and squared edges adding up to 4806, so its quality is only about
    // 0.018. It is the single value below the fifth percentile.
    EXPECT_LT(r.joe_liu_min, corner_jl);
    EXPECT_DOUBLE_EQ(r.joe_liu_p5, corner_jl);  // index 21 / 20 = 1
    EXPECT_DOUBLE_EQ(r.joe_liu_median, corner_jl);
    EXPECT_NEAR(r.volume, 20.0 / 6 + 40.0 / 6, 1e-12);
    EXPECT_NEAR(r.largest_tet, 40.0 / 6, 1e-12);
    ASSERT_EQ(r.volume_per_label.size(), 2u);
    EXPECT_EQ(r.volume_per_label[0].first, 3);
    EXPECT_NEAR(r.volume_per_label[0].second, 20.0 / 6, 1e-12);
    EXPECT_EQ(r.volume_per_label[1].first, 7);
    const std::string text = printed(r, "row");
    EXPECT_NE(text.find("[check] volume per label: 3:3.33333 7:6.66667\n"), std::string::npos) << text;
}

TEST(CheckMesh, TetFiguresOfALargeMeshAreTheSameOnAnyThreadCount) {
    // 12^3 unit cubes of six tets (10368, several work ranges), three of them
    // turned over far apart, then two flat tets and one with a corner at NaN.
    for (const int threads : {1, 4}) {
        tn::pool::set_default_threads(threads);
        tn::Mesh m = kor_check_fixture::labelled_block(12, [](int i, int, int) { return 1 + i % 3; });
        // Counted before the three bad tets are appended, so that the total below can be written
        // as block plus 3.
        const size_t block_tets = m.tets.size() / 4;
        // Swapping two corners flips the sign of a tet but leaves its size and angles unchanged,
        // so these add to the inverted count without touching the volume or the slivers.
        for (const size_t t : {size_t{10}, size_t{5000}, size_t{9000}}) std::swap(m.tets[4 * t], m.tets[4 * t + 1]);
        const int32_t nan_node = int32_t(m.nodes.size() / 3);
        m.nodes.insert(m.nodes.end(), {std::nan(""), 0.5, 0.5});
        // The first two tets repeat a node and so have zero volume. The third uses the NaN node
        // and cannot be measured at all.
        m.tets.insert(m.tets.end(), {0, 1, 1, 2, 3, 4, 4, 5, 0, 1, 2, nan_node});
        m.tet_labels.insert(m.tet_labels.end(), {1, 1, 1});
        const tn::MeshReport r = tn::check_mesh(m);
        // Reset before the checks, because a failing ASSERT leaves the test at once and would
        // carry this thread count into later tests.
        tn::pool::set_default_threads(0);
        SCOPED_TRACE(threads);
        EXPECT_EQ(r.tets, block_tets + 3);
        EXPECT_EQ(r.inverted, 3u);
        EXPECT_EQ(r.flat, 2u);
        EXPECT_EQ(r.unmeasured, 1u);
        EXPECT_EQ(r.nonfinite_nodes, 1u);
        // The three are the two flat tets and the unmeasured one.
        EXPECT_EQ(r.slivers, 3u);  // the cubes' tets have dihedral angles of 45, 60 and 90 degrees
        EXPECT_EQ(r.min_dihedral, 0.0);
        EXPECT_EQ(r.joe_liu_min, 0.0);
        // The block fills 12 x 12 x 12 = 1728. Turned tets add their absolute volume, and the NaN
        // tet must be kept out of the sum, which it would otherwise turn into NaN.
        EXPECT_NEAR(r.volume, 1728.0, 1e-9);
        EXPECT_NEAR(r.largest_tet, 1.0 / 6, 1e-15);
        ASSERT_EQ(r.volume_per_label.size(), 3u);
        // Labels repeat every three layers in i, so each one owns 4 of the 12 layers: 4 x 144 =
        // 576.
        for (const auto& [label, volume] : r.volume_per_label) EXPECT_NEAR(volume, 576.0, 1e-9) << label;
    }
}

TEST(CheckMesh, VolumePerLabelIsKeptByTheLabelsPresent) {
    // A label of 2e9 from a file must not size a table by the label.
    tn::Mesh m;
    m.nodes = kFive;
    m.tets = {0, 1, 2, 3, 0, 2, 1, 4};
    m.tet_labels = {2000000000, -5};
    tn::MeshReport r = tn::check_mesh(m);
    // The tet labelled -5 gets no entry, so negative labels are left out of the volumes per label.
    ASSERT_EQ(r.volume_per_label.size(), 1u);
    EXPECT_EQ(r.volume_per_label[0].first, 2000000000);
    EXPECT_NE(printed(r, "big").find("[check] volume per label: 2000000000:0.166667\n"), std::string::npos);

    // Only label 0: no per-label line; labels 0 and 2 (1 has no tets): both shown.
    m.tet_labels = {0, 0};
    r = tn::check_mesh(m);
    EXPECT_EQ(printed(r, "zero").find("volume per label"), std::string::npos);
    m.tet_labels = {0, 2};
    r = tn::check_mesh(m);
    EXPECT_NE(printed(r, "two").find("[check] volume per label: 0:0.166667 2:0.166667\n"),
              std::string::npos);
}

TEST(CheckMesh, TetsWithoutLabelsAreCheckedOnTheirOuterBoundary) {
    tn::Mesh m;
    m.nodes = kFive;
    m.tets = {0, 1, 2, 3, 0, 2, 1, 4};
    const tn::MeshReport r = tn::check_mesh(m);
    EXPECT_EQ(r.triangles, 0u);
    EXPECT_EQ(r.open_edges, 0u);
    EXPECT_EQ(r.unclosed_edges, 0u);
    // Without labels there is no region to sum over, although the same two tets give entries when
    // they are labelled.
    EXPECT_TRUE(r.volume_per_label.empty());
    EXPECT_FALSE(tn::has_problems(r));
}

TEST(CheckMesh, CrossingPairsPrintOneBasedAndCollapsedFacetsAreNamed) {
    // Five walls and five rods: 25 crossing pairs, 20 printed.
    tn::Mesh m = kor_check_fixture::walls_and_rods();
    tn::MeshReport r = tn::check_mesh(m);
    EXPECT_EQ(r.self_intersections, 25u);
    std::string text = printed(r, "x");
    size_t lines = 0;
    // Counts the printed pair lines; restarting the search at + 1 steps past the match just found.
    for (size_t at = text.find("[check]   triangles"); at != std::string::npos;
         at = text.find("[check]   triangles", at + 1))
        ++lines;
    EXPECT_EQ(lines, 20u);
    // Walls are triangles 0 to 4 and rods 5 to 9, so the first pair (0, 5) is printed as 1 and 6.
    EXPECT_NE(text.find("[check]   triangles 1 and 6 cross\n[check]   triangles 1 and 7 cross\n"),
              std::string::npos);
    // Pairs are listed wall by wall, five to a wall, so the twentieth is (3, 9), printed as 4 and
    // 10. The verdict follows it directly, with no line about the five pairs left out.
    EXPECT_NE(text.find("[check]   triangles 4 and 10 cross\n[check] PROBLEMS FOUND\n"), std::string::npos);

    m.tris.insert(m.tris.end(), {0, 0, 1});
    r = tn::check_mesh(m);
    EXPECT_EQ(r.self_intersections, 25u);
    EXPECT_EQ(r.degenerate_triangles, 1u);
    text = printed(r, "x");
    EXPECT_NE(text.find("[check] surface: 1 degenerate triangles (a repeated corner), left out of the "
                        "self-intersection test\n"),
              std::string::npos);
}

// A result checked beside triangles known to be free of crossings: pairs of
// known triangles (matched by their corners' coordinates, not node ids) are
// not tested again, every pair with another triangle is, and a known
// triangle stands for one copy only (two copies cross).
TEST(CheckMesh, KnownCrossingFreeTrianglesAreNotTestedAgain) {
    const tn::Mesh m = kor_check_fixture::walls_and_rods();  // walls 0-4, rods 5-9: 25 pairs
    // Gives every corner a node of its own and reverses the order of both triangles and corners,
    // so a match can come from coordinates alone and not from ids or positions.
    auto known = [&](std::vector<int> tris) {
        tn::Mesh k;  // the triangles in reverse order, nodes renumbered
        std::reverse(tris.begin(), tris.end());
        for (int t : tris)
            for (int c = 2; c >= 0; --c) {
                const int32_t node = m.tris[3 * size_t(t) + size_t(c)];
                k.tris.push_back(int32_t(k.nodes.size() / 3));
                k.nodes.insert(k.nodes.end(), &m.nodes[3 * size_t(node)], &m.nodes[3 * size_t(node)] + 3);
            }
        return k;
    };
    const tn::Mesh walls = known({0, 1, 2, 3, 4}), all_but_rod_9 = known({0, 1, 2, 3, 4, 5, 6, 7, 8});
    const tn::Mesh all = known({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    tn::MeshReport r = tn::check_result(m, &walls);
    // All 25 pairs contain a rod, and no rod is known here, so knowing the walls saves no crossing
    // from being reported.
    EXPECT_EQ(r.self_intersections, 25u);
    EXPECT_EQ(r.crossing_pairs, tn::check_mesh(m).crossing_pairs);
    r = tn::check_result(m, &all_but_rod_9);
    // The pairs left to test are those with rod 9, one for each of the five walls.
    EXPECT_EQ(r.self_intersections, 5u);
    EXPECT_EQ(r.crossing_pairs.front(), std::make_pair(0, 9));
    EXPECT_EQ(tn::check_result(m, &all).self_intersections, 0u);

    tn::Mesh copied = m;  // wall 0 twice: the copy crosses wall 0 and the five rods
    copied.tris.insert(copied.tris.end(), {0, 1, 2});
    r = tn::check_result(copied, &all);
    // One copy of wall 0 is covered by the known triangle; the other is tested as new and crosses
    // its twin and five rods, 1 + 5 = 6. The front pair (0, 10) shows that the appended copy is
    // the one treated as new.
    EXPECT_EQ(r.self_intersections, 6u);
    EXPECT_EQ(r.crossing_pairs.front(), std::make_pair(0, 10));
}

}  // namespace

// korvane --mode check end to end: the exact report lines and exit codes.
#include <gtest/gtest.h>

#include <string>

#include "meshio/kor_jmesh.h"
#include "support/kor_test_support.h"

namespace {

using kor_test::run_korvane;
using kor_test::ScratchDir;

// Each of the six edges is shared by two of the four triangles, so nothing is open and the exit
// code is 0. The whole of stderr is compared, so an extra line or a changed word fails the test.
TEST(ModeCheck, ClosedTetrahedronSurfaceIsOk) {
    const auto path = kor_test::shared_data("surfaces/tetrahedron.off");
    KOR_REQUIRE_FILE(path);
    const auto r = run_korvane({"--mode", "check", "-i", path.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "[check] " + path.string() +
                         ": 4 nodes, 0 tets, 4 triangles\n"
                         "[check] surface: 0 open edges, 0 junction edges, 0 region-boundary edges "
                         "not closed, 0 self-intersections\n"
                         "[check] OK\n");
}

// Each edge belongs to one triangle only, so all three are open, which counts as a problem and
// gives exit code 3.
TEST(ModeCheck, SingleTriangleHasThreeOpenEdges) {
    ScratchDir dir;
    kor_test::write_file(dir / "tri.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    // Running inside the scratch directory lets the report print the bare file name, so the
    // expected text needs no temporary path.
    const auto r = run_korvane({"--mode", "check", "-i", "tri.off"}, dir.path());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err,
              "[check] tri.off: 3 nodes, 0 tets, 1 triangles\n"
              "[check] surface: 3 open edges, 0 junction edges, 0 region-boundary edges not closed, "
              "0 self-intersections\n"
              "[check] PROBLEMS FOUND\n");
}

TEST(ModeCheck, TwentyFiveCrossingsListTheFirstTwenty) {
    // Five horizontal walls crossed by five vertical slivers.
    std::string off = "OFF\n30 10 0\n";
    // Each wall is a large triangle at height i, with its long side on x + y = 39.
    for (int i = 0; i < 5; ++i)
        off += "-1 -1 " + std::to_string(i) + "\n40 -1 " + std::to_string(i) + "\n-1 40 " +
               std::to_string(i) + "\n";
    // Slivers stand at x = y = 2, 5, 8, 11 and 14 and run from z = -1 to 6. The last has x + y of
    // about 28, still inside the walls, so each sliver crosses all five. Being 0.2 wide and 3
    // apart, they do not touch each other.
    for (int j = 0; j < 5; ++j) {
        const std::string a = std::to_string(2 + 3 * j), b = std::to_string(2 + 3 * j) + ".2";
        off += a + " " + a + " -1\n" + b + " " + a + " 6\n" + a + " " + b + " 6\n";
    }
    // No vertex is shared, so 10 triangles make 30 nodes and 30 open edges.
    for (int t = 0; t < 10; ++t)
        off += "3 " + std::to_string(3 * t) + " " + std::to_string(3 * t + 1) + " " + std::to_string(3 * t + 2) + "\n";
    ScratchDir dir;
    kor_test::write_file(dir / "x.off", off);
    const auto r = run_korvane({"--mode", "check", "-i", "x.off"}, dir.path());
    EXPECT_EQ(r.exit_code, 3);
    std::string want =
        "[check] x.off: 30 nodes, 0 tets, 10 triangles\n"
        "[check] surface: 30 open edges, 0 junction edges, 0 region-boundary edges not closed, "
        "25 self-intersections\n";
    int listed = 0;
    // The report numbers triangles from 1: walls are 1 to 5, slivers 6 to 10. Pairs are ordered by
    // the lower number and stop at 20, so wall 5 is counted in the 25 but has no line.
    for (int a = 1; a <= 5; ++a)
        for (int b = 6; b <= 10 && listed < 20; ++b, ++listed)
            want += "[check]   triangles " + std::to_string(a) + " and " + std::to_string(b) + " cross\n";
    want += "[check] PROBLEMS FOUND\n";
    EXPECT_EQ(r.err, want);
}

// The two tets share face 0 1 2 and carry different labels. Along its three edges an outer face of
// each tet meets the shared face, giving three junction edges, and these alone are no problem.
TEST(ModeCheck, TetMeshWithoutTrianglesReportsItsRegionSurfaces) {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.3, 0.3, -1};
    // Node 4 lies below the shared face, so the second tet lists that face in reverse to keep a
    // positive volume. Both volumes are 1/2 * 1 / 3 = 1/6.
    m.tets = {0, 1, 2, 3, 0, 2, 1, 4};
    m.tet_labels = {1, 2};
    ScratchDir dir;
    tn::write_jmesh((dir / "two.jmsh").string(), m, false);
    const auto r = run_korvane({"--mode", "check", "-i", "two.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err,
              "[check] two.jmsh: 5 nodes, 2 tets, 0 triangles (region surfaces from the tets)\n"
              // Corner tet: dihedral acos(1/sqrt 3), Joe-Liu 12 (1/2)^(2/3) / 9; the other
              // tet's edges sum to 8.34 squared: 12 (1/2)^(2/3) / 8.34.
              "[check] tets: 0 inverted, 0 flat; min dihedral 54.74 deg, slivers <10: 0; Joe-Liu min "
              "0.840 p5 0.840 median 0.906; volume 0.333333, largest tet 0.1667\n"
              "[check] volume per label: 1:0.166667 2:0.166667\n"
              "[check] surface: 0 open edges, 3 junction edges, 0 region-boundary edges not closed, "
              "0 self-intersections\n"
              "[check] OK\n");
}

TEST(ModeCheck, UnreadableInputIsFatalAndMissingInputIsAUsageError) {
    ScratchDir dir;
    // The header promises three vertices and a face, but the data ends after one vertex.
    kor_test::write_file(dir / "bad.off", "OFF\n3 1 0\n0 0 0\n");
    auto r = run_korvane({"--mode", "check", "-i", "bad.off"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("korvane: fatal: ", 0), 0u) << r.err;

    // A shape is no mesh file, so the mode stops with the usage code 2, apart from the 1 of an
    // unreadable file.
    r = run_korvane({"--mode", "check", "--shape", "sphere"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "korvane: --mode check wants -i MESH (.jmsh .bmsh .off .stl)\n");
}

}  // namespace

// The surfaces read from the shared STEP files against three peers: CGAL
// (is_closed, does_self_intersect), `tetgen -d` (face intersections of the
// surface as a PLC) and gmsh's own surface mesh of the same file
// (`gmsh F -2 -clcurv 24`), whose area ours must match within 1 %.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "step/kor_step.h"
#include "step_test_util.h"
#include "support/kor_test_support.h"

namespace {

namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;

// The CGAL and tetgen tests run over this whole table and check their count against its size, so a
// file added here is covered by both. The gmsh test keeps its own shorter list.
const char* const kFiles[] = {"gmsh-cube-colors.stp", "netgen-screw.step",     "gmsh-t20_data.step",
                              "occt-linkrods.step",   "freecad-1210_SMD.stp",  "freecad-SOD_523.stp",
                              "freecad-EPL22_6_16.stp", "netgen-frame.step"};

// An absent sample gives an empty path, so each test checks shared_data before it calls this.
tn::Mesh read(const char* name) {
    return tn::read_step(kor_test::shared_data(std::string("step/") + name).string(), tn::StepOptions{}, nullptr);
}

// `command -v` is built into the shell, hence the sh; it looks the program up on PATH without
// starting it. The name is pasted into the shell text, so pass one plain word.
bool have(const char* program) {
    return kor_test::run_command({"sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

TEST(StepSurfacePeers, CgalFindsClosedSurfacesWithoutSelfIntersections) {
    size_t compared = 0;
    for (const char* name : kFiles) {
        // Skipping returns from the test, so one absent file ends the whole comparison, not just
        // this turn of the loop.
        KOR_SKIP_UNLESS(!kor_test::shared_data(std::string("step/") + name).empty(), name);
        const tn::Mesh m = read(name);
        std::vector<K::Point_3> points;
        // Nodes are a flat x, y, z list: node 2 starts at index 6.
        for (size_t i = 0; i + 3 <= m.nodes.size(); i += 3) points.emplace_back(m.nodes[i], m.nodes[i + 1], m.nodes[i + 2]);
        std::vector<std::array<size_t, 3>> faces;
        for (size_t i = 0; i + 3 <= m.tris.size(); i += 3)
            faces.push_back({size_t(m.tris[i]), size_t(m.tris[i + 1]), size_t(m.tris[i + 2])});
        // polygon_soup_to_polygon_mesh requires this to hold, so a failure has to stop the test.
        // An edge shared by three triangles, or run in the same direction by two, fails here.
        ASSERT_TRUE(PMP::is_polygon_soup_a_polygon_mesh(faces)) << name;
        SurfaceMesh sm;
        PMP::polygon_soup_to_polygon_mesh(points, faces, sm);
        EXPECT_TRUE(CGAL::is_closed(sm)) << name;
        EXPECT_FALSE(PMP::does_self_intersect(sm)) << name;
        ++compared;
    }
    EXPECT_EQ(compared, std::size(kFiles));
}

TEST(StepSurfacePeers, TetgenFindsNoIntersectingFaces) {
    KOR_SKIP_UNLESS(have("tetgen"), "tetgen");
    size_t compared = 0;
    for (const char* name : kFiles) {
        KOR_SKIP_UNLESS(!kor_test::shared_data(std::string("step/") + name).empty(), name);
        const tn::Mesh m = read(name);
        kor_test::ScratchDir dir;
        std::ostringstream out;
        // 17 significant digits bring a double back exactly. The default of 6 would shift nodes,
        // and could create or hide an intersection.
        out.precision(17);
        // Node header: count, dimension 3, no attributes, no boundary markers. Nodes are numbered
        // from 0, as the triangle indices expect; a cube of 8 nodes and 12 triangles starts with
        // `8 3 0 0` and later has `12 0`.
        out << m.nodes.size() / 3 << " 3 0 0\n";
        for (size_t i = 0; i < m.nodes.size() / 3; ++i)
            out << i << ' ' << m.nodes[3 * i] << ' ' << m.nodes[3 * i + 1] << ' ' << m.nodes[3 * i + 2] << '\n';
        out << m.tris.size() / 3 << " 0\n";
        for (size_t t = 0; t < m.tris.size() / 3; ++t)
            out << "3 " << m.tris[3 * t] << ' ' << m.tris[3 * t + 1] << ' ' << m.tris[3 * t + 2] << '\n';
        // No holes and no regions.
        out << "0\n0\n";
        kor_test::write_file(dir / "s.smesh", out.str());
        const kor_test::RunResult r = kor_test::run_command({"tetgen", "-d", "s.smesh"}, dir.path());
        // The verdict is tetgen's printed sentence, so a run that stops early fails too.
        EXPECT_NE(r.out.find("No faces are intersecting."), std::string::npos) << name << "\n" << r.out << r.err;
        ++compared;
    }
    EXPECT_EQ(compared, std::size(kFiles));
}

// Takes nine numbers per triangle and adds half the length of the cross product of two edges.
// Corners (0,0,0), (2,0,0), (0,3,0) give the cross product (0,0,6) and area 3.
double area_of(const std::vector<double>& xyz) {
    double a = 0;
    for (size_t k = 0; k + 8 < xyz.size(); k += 9) {
        const tn::sg::Vec3 p{xyz[k], xyz[k + 1], xyz[k + 2]}, q{xyz[k + 3], xyz[k + 4], xyz[k + 5]},
            r{xyz[k + 6], xyz[k + 7], xyz[k + 8]};
        a += tn::sg::norm(tn::sg::cross(q - p, r - p)) / 2;
    }
    return a;
}

TEST(StepSurfacePeers, AreaMatchesGmshCurvatureMesh) {
    KOR_SKIP_UNLESS(have("gmsh"), "gmsh");
    size_t compared = 0;
    // gmsh's curvature-adapted mesh of the larger files takes minutes.
    for (const char* name : {"netgen-screw.step", "gmsh-t20_data.step", "freecad-EPL22_6_16.stp"}) {
        const std::filesystem::path path = kor_test::shared_data(std::string("step/") + name);
        KOR_SKIP_UNLESS(!path.empty(), name);
        kor_test::ScratchDir dir;
        const kor_test::RunResult r = kor_test::run_command(
            {"gmsh", path.string(), "-2", "-clcurv", "24", "-nt", "1", "-o", "g.stl"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::ifstream in(dir / "g.stl");
        std::vector<double> theirs;
        std::string word;
        // Reads the text form of STL word by word: only numbers after `vertex` are kept, so facet
        // normals are passed over. Three vertices per facet give the nine numbers area_of expects.
        while (in >> word)
            if (word == "vertex") {
                double x, y, z;
                in >> x >> y >> z;
                theirs.insert(theirs.end(), {x, y, z});
            }
        const tn::Mesh m = read(name);
        std::vector<double> ours;
        // Expands the indexed triangles into the same flat layout; node 4 contributes entries 12
        // to 14.
        for (int32_t n : m.tris) ours.insert(ours.end(), &m.nodes[3 * size_t(n)], &m.nodes[3 * size_t(n)] + 3);
        const double a = area_of(theirs);
        // An STL file that is missing or holds no vertices ends up here with area 0.
        ASSERT_GT(a, 0) << name;
        EXPECT_NEAR(area_of(ours), a, 0.01 * a) << name;
        ++compared;
    }
    // Keep this number equal to the length of the list in the loop.
    EXPECT_EQ(compared, 3u);
}

}  // namespace

// The exact surface end to end: hand-written scenes inside a Grid through
// "--mode convert" and "--mode check", byte-identical reruns, and the
// written surfaces checked by peers: CGAL's Polygon_mesh_processing (each
// label's surface closed, free of self-intersections, its volume against
// the analytic one and against gmsh's OpenCASCADE booleans of the same
// primitives) and tetgen's intersection check.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "csg/kor_csgsurf.h"
#include "meshio/kor_meshio.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;
constexpr double kPi = std::numbers::pi;

struct Sphere {
    double x, y, z, r;
};

struct Scene {
    const char* name;
    std::string shapes;          // after the Grid (tag 1, 20 mm cube)
    std::string peer;            // the primitives for gmsh, the domain box first
    size_t curves;               // expected crossing curves, or SIZE_MAX when not checked
    size_t triples;              // expected triple points
    std::map<int, double> volume;   // analytic volumes by label
    std::vector<Sphere> spheres;    // when only spheres: every node lies on one of them or on the box
};

const std::string kGrid = R"({"Grid":{"Tag":1,"Size":[20,20,20]}})";
const std::string kDomain = "box 0 0 0 20 20 20\n";

std::string sphere_json(int tag, const Sphere& s) {
    std::ostringstream o;
    o << R"({"Sphere":{"Tag":)" << tag << R"(,"O":[)" << s.x << "," << s.y << "," << s.z << R"(],"R":)" << s.r << "}}";
    return o.str();
}
std::string sphere_peer(const Sphere& s) {
    std::ostringstream o;
    o << "sphere " << s.x << " " << s.y << " " << s.z << " " << s.r << "\n";
    return o.str();
}

std::vector<Scene> scenes() {
    const double ball = 4.0 / 3 * kPi * 125, ball4 = 4.0 / 3 * kPi * 64;
    // two spheres of radius 4 whose centres are 4 apart: the lens
    const double lens = kPi * (4 * 4 + 4) * (2 * 4 - 4) * (2 * 4 - 4) / 12;
    const Sphere one{10, 10, 10, 5}, l{8, 10, 10, 4}, r{12, 10, 10, 4};
    const Sphere a{8, 9, 10, 4}, b{12, 9.5, 10.5, 4.2}, c{10.1, 12.2, 9.6, 3.8};
    std::vector<Scene> out;
    out.push_back({"one sphere", sphere_json(2, one), kDomain + sphere_peer(one), 0, 0,
                   {{2, ball}, {1, 8000 - ball}}, {one}});
    out.push_back({"two overlapping spheres", sphere_json(2, l) + "," + sphere_json(3, r),
                   kDomain + sphere_peer(l) + sphere_peer(r), 1, 0,
                   {{2, ball4 - lens}, {3, ball4}, {1, 8000 - 2 * ball4 + lens}}, {l, r}});
    out.push_back({"three mutually crossing spheres", sphere_json(2, a) + "," + sphere_json(3, b) + "," + sphere_json(4, c),
                   kDomain + sphere_peer(a) + sphere_peer(b) + sphere_peer(c), SIZE_MAX, 2, {}, {a, b, c}});
    out.push_back({"sphere, box, cylinder, cone and torus",
                   R"({"Sphere":{"Tag":2,"O":[7,7,10],"R":3}},{"Box":{"Tag":3,"O":[8,8,7],"Size":[5,5,5]}},)"
                   R"({"ShapeCylinder":{"Tag":4,"O":[12,12,5],"P":[12,12,15],"R":2}},)"
                   R"({"ShapeCone":{"Tag":5,"O":[12,7,6],"P":[12,7,14],"R":2.5}},)"
                   R"({"ShapeTorus":{"Tag":6,"O":[10,10,13],"N":[0,0,1],"R":4,"Rtube":1}})",
                   kDomain + "sphere 7 7 10 3\nbox 8 8 7 13 13 12\ncylinder 12 12 5 12 12 15 2\n"
                             "cone 12 7 6 12 7 14 2.5 0\ntorus 10 10 13 4 1\n",
                   SIZE_MAX, 0, {}, {}});
    return out;
}

// The closed surface of one label: its triangles with the label inner, and
// those with it outer reversed.
SurfaceMesh label_surface(const tn::Mesh& m, int label, double& area) {
    std::vector<K::Point_3> points;
    for (size_t i = 0; i < m.nodes.size(); i += 3) points.emplace_back(m.nodes[i], m.nodes[i + 1], m.nodes[i + 2]);
    std::vector<std::vector<size_t>> faces;
    for (size_t t = 0; t < m.tris.size() / 3; ++t) {
        const size_t p = size_t(m.tris[3 * t]), q = size_t(m.tris[3 * t + 1]), s = size_t(m.tris[3 * t + 2]);
        if (m.tri_labels[2 * t] == label) faces.push_back({p, q, s});
        else if (m.tri_labels[2 * t + 1] == label) faces.push_back({p, s, q});
    }
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, faces, sm);
    area = PMP::area(sm);
    return sm;
}

double box_gap(const double* p) {
    double inside = 1e300, outside = 0;
    for (int k = 0; k < 3; ++k) {
        inside = std::min({inside, std::fabs(p[k]), std::fabs(20 - p[k])});
        outside = std::max({outside, -p[k], p[k] - 20});
    }
    return outside > 0 ? outside : inside;
}

// Every node lies on a sphere of the scene or on the domain box, and as
// many lie on three spheres as the scene has triple points.
void nodes_on_spheres(const tn::Mesh& mesh, const Scene& s, double scale) {
    if (s.spheres.empty()) return;
    size_t triple = 0;
    for (size_t i = 0; i < mesh.nodes.size(); i += 3) {
        const double* p = &mesh.nodes[i];
        double best = box_gap(p);
        int on = 0;
        for (const Sphere& q : s.spheres) {
            const double g = std::fabs(std::hypot(p[0] - q.x, p[1] - q.y, p[2] - q.z) - q.r);
            best = std::min(best, g);
            on += g <= 1e-7 * scale;
        }
        EXPECT_LE(best, 1e-7 * scale) << p[0] << " " << p[1] << " " << p[2];
        triple += on == 3;
    }
    EXPECT_EQ(triple, s.triples);
}

TEST(CsgSurface, ScenesEndToEnd) {
    const bool gmsh = kor_test::run_command({"/usr/bin/python3", "-c", "import gmsh"}).exit_code == 0;
    if (!gmsh && kor_test::under_ci()) FAIL() << "python3-gmsh not installed";
    const std::string csg_line(R"(\[csg\]   scene\.json: (\d+) primitives -> (\d+) patches, (\d+) crossing curves )"
                              R"(\((\d+) triple points\); (\d+) of (\d+) pieces kept -> (\d+) triangles, (\d+) nodes )"
                              R"(\(tolerance 0\.0173 mm\)\n\[output\] s\.jmsh written: (\d+) nodes, (\d+) triangles, 0 tets\n)");
    const double scale = 20 * std::sqrt(3.0), tol = 5e-4 * scale;
    size_t analytic = 0, peer = 0, tetgen = 0;
    for (const Scene& s : scenes()) {
        SCOPED_TRACE(s.name);
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "scene.json", R"({"Shapes":[)" + kGrid + "," + s.shapes + "]}");
        const auto r = kor_test::run_korvane({"--mode", "convert", "-i", "scene.json", "-o", "s.jmsh"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> m = kor_test::re_match_groups(r.err, csg_line);
        ASSERT_FALSE(m.empty()) << r.err;
        if (s.curves != SIZE_MAX) EXPECT_EQ(std::stoul(m[3]), s.curves);
        EXPECT_EQ(std::stoul(m[4]), s.triples);
        EXPECT_EQ(m[7], m[10]);
        EXPECT_EQ(m[8], m[9]);
        EXPECT_EQ(kor_test::run_korvane({"--mode", "check", "-i", "scene.json"}, dir.path()).exit_code, 0);
        const auto again = kor_test::run_korvane({"--mode", "convert", "-i", "scene.json", "-o", "t.jmsh"}, dir.path());
        ASSERT_EQ(again.exit_code, 0);
        EXPECT_EQ(kor_test::read_file(dir / "s.jmsh"), kor_test::read_file(dir / "t.jmsh"));

        const tn::Mesh mesh = tn::read_mesh((dir / "s.jmsh").string());
        ASSERT_EQ(mesh.tri_labels.size() * 3, mesh.tris.size() * 2);
        nodes_on_spheres(mesh, s, scale);
        std::map<int, double> volume;
        for (int label : mesh.tri_labels) volume[label] = 0;
        for (auto& [label, v] : volume) {
            SCOPED_TRACE(label);
            double area = 0;
            const SurfaceMesh sm = label_surface(mesh, label, area);
            EXPECT_TRUE(CGAL::is_closed(sm));
            EXPECT_FALSE(PMP::does_self_intersect(sm));
            v = PMP::volume(sm);
            if (const auto it = s.volume.find(label); it != s.volume.end()) {
                EXPECT_NEAR(v, it->second, tol * area);
                ++analytic;
            }
        }
        if (gmsh) {
            kor_test::write_file(dir / "prims.txt", s.peer);
            const auto run = kor_test::run_command(
                {"/usr/bin/python3", (kor_test::tests_dir() / "csg" / "gmsh_boolean_volumes.py").string(), "prims.txt"},
                dir.path());
            ASSERT_EQ(run.exit_code, 0) << run.err;
            std::istringstream in(run.out);
            for (int i; in >> i;) {
                double want;
                in >> want;
                const int label = i + 1;   // the Grid is tag 1, the primitives follow
                double area = 0;
                label_surface(mesh, label, area);
                EXPECT_NEAR(volume[label], want, tol * area) << "label " << label;
                ++peer;
            }
        }
        // the whole surface as a tetgen .smesh: no two faces intersect
        std::ofstream smesh(dir / "s.smesh");
        smesh.precision(17);
        smesh << mesh.nodes.size() / 3 << " 3 0 0\n";
        for (size_t i = 0; i < mesh.nodes.size(); i += 3)
            smesh << i / 3 << " " << mesh.nodes[i] << " " << mesh.nodes[i + 1] << " " << mesh.nodes[i + 2] << "\n";
        smesh << mesh.tris.size() / 3 << " 0\n";
        for (size_t i = 0; i < mesh.tris.size(); i += 3)
            smesh << "3 " << mesh.tris[i] << " " << mesh.tris[i + 1] << " " << mesh.tris[i + 2] << "\n";
        smesh << "0\n0\n";
        smesh.close();
        if (std::filesystem::exists("/usr/bin/tetgen")) {
            const auto t = kor_test::run_command({"/usr/bin/tetgen", "-d", "s.smesh"}, dir.path());
            EXPECT_NE(t.out.find("No faces are intersecting."), std::string::npos) << t.out;
            ++tetgen;
        }
    }
    EXPECT_EQ(analytic, 5u);
    if (gmsh) EXPECT_EQ(peer, 2u + 3u + 4u + 6u);
    if (std::filesystem::exists("/usr/bin/tetgen")) EXPECT_EQ(tetgen, 4u);
    if (!gmsh) KOR_SKIP_MISSING("python3-gmsh not installed");
}

// The constrained Delaunay mode meshes the exact surface of every scene;
// skipped while that mode is not in the build. Under the sanitizers the
// optimiser (four fifths of each run there, two minutes for the four
// scenes) polishes the first scene only.
TEST(CsgSurface, CdtModeMeshesTheScenes) {
#ifdef KOR_CHECKED
    const bool optimise_every_scene = false;
#else
    const bool optimise_every_scene = true;
#endif
    bool first = true;
    for (const Scene& s : scenes()) {
        SCOPED_TRACE(s.name);
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "scene.json", R"({"Shapes":[)" + kGrid + "," + s.shapes + "]}");
        std::vector<std::string> args = {"--mode", "cdt", "-i", "scene.json", "-o", "t.jmsh"};
        if (!first && !optimise_every_scene) args.insert(args.end(), {"--opt", "0"});
        first = false;
        const auto r = kor_test::run_korvane(args, dir.path());
        if (r.err.find("--mode cdt: not available in this build") != std::string::npos)
            GTEST_SKIP() << "--mode cdt is not in this build yet";
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "t.jmsh"));
    }
}

// Each label's surface of a scene written by "--mode convert" is closed
// and free of self-intersections (CGAL); returns how many labels it checked.
size_t labels_closed(const kor_test::ScratchDir& dir) {
    const tn::Mesh mesh = tn::read_mesh((dir / "s.jmsh").string());
    std::set<int> labels(mesh.tri_labels.begin(), mesh.tri_labels.end());
    for (int label : labels) {
        SCOPED_TRACE(label);
        double area = 0;
        const SurfaceMesh sm = label_surface(mesh, label, area);
        EXPECT_TRUE(CGAL::is_closed(sm));
        EXPECT_FALSE(PMP::does_self_intersect(sm));
    }
    return labels.size();
}

// "--mode convert" of a scene written to scene.json in the scratch folder.
kor_test::RunResult convert(const kor_test::ScratchDir& dir, const std::string& scene) {
    kor_test::write_file(dir / "scene.json", scene);
    return kor_test::run_korvane({"--mode", "convert", "-i", "scene.json", "-o", "s.jmsh"}, dir.path());
}

// "--mode convert" writes the scene, "--mode check" passes the file, and
// each of its `labels` label surfaces is closed and free of crossings.
void expect_written_closed(const char* scene, size_t labels) {
    SCOPED_TRACE(scene);
    kor_test::ScratchDir dir;
    const auto r = convert(dir, scene);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kor_test::run_korvane({"--mode", "check", "-i", "s.jmsh"}, dir.path()).exit_code, 0);
    EXPECT_EQ(labels_closed(dir), labels);
}

// A sphere whose circle on a box face leaves the face across two of its
// edges, the traced curve's last node on the face lying a fraction of a
// march cell short of the edge: the curve still gets a node on the edge,
// so the face's corner piece is cut off and labelled on its own.
TEST(CsgSurface, CurveTurningRoundABoxEdgeClosesTheFace) {
    kor_test::ScratchDir dir;
    const auto r = convert(dir, R"({"Clip":false,"Shapes":[{"Sphere":{"O":[33.3637069799614,70.2958853126521,36.750702061207036],)"
                         R"("R":27.085925652919297,"Tag":1}},{"Box":{"O":[50.28908782365301,50.09401221529373,19.35215834610017],)"
                         R"("Size":[35.92507285147376,36.1736869679825,40.92112339568892],"Tag":2}}]})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto check = kor_test::run_korvane({"--mode", "check", "-i", "scene.json"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(labels_closed(dir), 3u);
}

// Crossings finer than the march grid: the grid of a patch is sampled again
// with half the step until it shows them. A cylinder's end poking a box's
// corner between the samples of the cylinder's patches (two far spheres
// set the scale, so the step is 1.5 mm against a 3.3 mm radius) was traced
// with no curve at all and written with crossing triangles; two loops of a
// sphere and a box 0.08 mm apart (through the box's bottom face and its
// side face just above the shared edge, cell 0.4 mm) were traced as one
// chain and left the surface open. Both are now written closed.
TEST(CsgSurface, CrossingsFinerThanTheGridAreTraced) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"ShapeCylinder":{"O":[59.86856898134103,51.76052305526278,65.20003007756489],)"
        R"("P":[49.71572622957444,43.89363017041361,54.90377957356583],"R":3.292300071651373,"Tag":2}},)"
        R"({"Box":{"O":[58.0166075652439,51.889966046556324,66.19966854027751],)"
        R"("Size":[11.329863178269733,20.044255518060783,13.530235920813416],"Tag":3}},)"
        R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 4},
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[60.45822191828266,49.55766030598869,47.762541164970436],)"
        R"("R":16.510954486034287,"Tag":1}},{"Box":{"O":[48.75155379409508,30.224760009935203,31.541825154969942],)"
        R"("Size":[15.173471959674929,23.164535206661473,23.649593816580918],"Tag":2}}]})", 3},
    };
    for (const auto& [scene, labels] : scenes) {
        SCOPED_TRACE(scene);
        kor_test::ScratchDir dir;
        const auto r = convert(dir, scene);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find(" 0 crossing curves"), std::string::npos) << r.err;
        EXPECT_EQ(kor_test::run_korvane({"--mode", "check", "-i", "s.jmsh"}, dir.path()).exit_code, 0);
        EXPECT_EQ(labels_closed(dir), labels);
    }
}

// A traced segment that leaves one patch of the other primitive for
// another gets a node on every edge it crosses. Two cylinders meeting near
// one's rim: the segment first crosses the cap's seam, then the rim, and
// took only the seam's node, which left both labels' surfaces open. A
// cylinder through a box's corner: the curve's last traced nodes hug the
// box edge but the crossing lies a grid cell beyond them, and the segment
// got no node on the edge. Both are now written closed.
TEST(CsgSurface, SegmentsLeavingAPatchGetEveryEdgeNode) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"ShapeCylinder":{"O":[35.579080439653424,70.77540454902527,49.83612608331477],)"
         R"("P":[19.630337068356546,84.38888259417855,61.588272961966254],"R":4.807503118529429,"Tag":4}},)"
         R"({"ShapeCylinder":{"O":[34.169395956530174,63.94666577448029,51.99461643137191],)"
         R"("P":[45.10177162726965,62.254887982946244,63.0572076441279],"R":3.1289606852285647,"Tag":2}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 4},
        {R"({"Clip":false,"Shapes":[{"ShapeCylinder":{"O":[46.93043133943782,47.744865838999175,59.30602776504456],)"
         R"("P":[41.0161540412686,57.97866272499677,67.18070768819211],"R":2.8405623285224144,"Tag":1}},)"
         R"({"Box":{"O":[30.27708004009182,55.20884161688469,51.13479977076605],)"
         R"("Size":[10.206591546850825,12.008945990409822,12.359984765432],"Tag":1}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 2},
    };
    for (const auto& [scene, labels] : scenes) expect_written_closed(scene, labels);
}

// A box edge passing 0.02 mm inside a sphere: the sphere's part in the
// box is a sliver 1 mm long whose curve turns round the edge at both ends.
// The traced corner nodes were put on the edge while lying 0.1 mm beside
// it, so neither face held them and the sliver's face pieces were open.
// A chain node taken onto an edge is now moved onto it.
TEST(CsgSurface, CurveTurningRoundABoxEdgeThatNearlyTouchesASphereClosesTheSliver) {
    expect_written_closed(
        R"({"Clip":false,"Shapes":[{"Sphere":{"O":[63.71051488309483,61.20982799140304,42.694243842400475],)"
        R"("R":6.26859706533479,"Tag":1}},{"Box":{"O":[67.5076908636389,46.25151746915699,36.42220322255203],)"
        R"("Size":[8.50563498901986,9.998480227973406,11.285741127481904],"Tag":4}},)"
        R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})",
        4);
}

// Slivers thinner than the tolerance, and curves near a sphere's pole. A
// box's face grazing a cylinder's rim cuts a lens 0.03 mm thick
// (tolerance 0.071 mm): its closed curve was thinned into two chords lying
// on each other, and the lens on the face, probed 0.014 mm to either side,
// read the box's label beyond the sliver. A sphere cut by a box face
// 0.45 mm from its seam plane: the curve passes the pole 5 degrees of
// latitude away (and turns round the box's edge there), and a chord drawn
// straight across the longitudes there left part of the box inside the
// outer piece. Two spheres whose circle passes 0.4 mm from one's pole: the
// march traced it on the other sphere, where one segment spanned 90
// degrees of longitude near that pole. A box face 0.013 mm from a
// sphere's seam plane, passing its pole as closely: the sliver between
// them was labelled at a wide plane triangle on the pole row, where the
// chord across the longitudes strays from the curve by more than the
// sliver is wide. All are written closed now.
TEST(CsgSurface, SliversAndCurvesNearAPoleAreWrittenClosed) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[43.81919935887966,66.45803783928693,42.935041195015586],)"
         R"("R":6.896749689004938,"Tag":2}},{"Box":{"O":[43.80611593040443,58.33590933369668,30.429400356742594],)"
         R"("Size":[10.994313110340295,8.78540433801663,6.168619850220968],"Tag":3}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 3},
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[44.815676384905984,44.68291790108337,19.260013028900858],)"
         R"("Size":[15.048240464011782,12.898992191315406,13.666517561342056],"Tag":4}},)"
         R"({"ShapeCylinder":{"O":[43.047098962363144,49.08911665273516,26.533157004903636],)"
         R"("P":[31.461039246671525,41.33509065834213,22.082171736885453],"R":2.9269299186240163,"Tag":2}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 4},
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[51.34724629639327,69.05548516317566,45.26131271819245],)"
         R"("R":5.43696905983737,"Tag":1}},{"Box":{"O":[51.79327375908505,68.83969043768958,44.28838173117261],)"
         R"("Size":[10.358718960519074,9.814827137224379,8.537462538736987],"Tag":3}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 3},
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[59.88058543119661,38.89546538899397,58.72113883612944],)"
         R"("R":6.776555076318297,"Tag":1}},{"Sphere":{"O":[63.20114051326318,32.97796522374316,62.19160389623448],)"
         R"("R":5.554079303584268,"Tag":4}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 3},
    };
    for (const auto& [scene, labels] : scenes) expect_written_closed(scene, labels);
}

// A sphere and a cylinder whose crossing curve leaves the cylinder's side
// over its rim a few tenths of a millimetre from the rim's end, where the
// side's seam starts. The chain crossing the seam and then the rim took
// the rim's end node (0.12 mm off the sphere) as a corner it runs round;
// a segment leaving the side over the rim took the seam's node beside its
// start, where the curve goes on the other way. Both left a piece open.
// Two cylinders, one's curve leaving its cap over the cap's seam and then
// the rim: the rim's crossing 1.6 mm away, where the curve meets the rim
// again, is not the segment's (it gave crossing triangles).
TEST(CsgSurface, CurvesLeavingOverARimNearItsEndAreWrittenClosed) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[59.88058543119661,38.89546538899397,58.72113883612944],)"
         R"("R":6.776555076318297,"Tag":1}},{"ShapeCylinder":{"O":[55.00572345885252,39.50988132072591,63.77640355663556],)"
         R"("P":[63.939877159508775,41.93960112154507,69.01913077152065],"R":2.1279927566337196,"Tag":4}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})", 3},
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[22.4061811836979,26.22123779889497,55.236126488626205],)"
         R"("R":6.774264780952941,"Tag":3}},{"ShapeCylinder":{"O":[22.249725303238588,22.234397504211913,59.12868877345571],)"
         R"("P":[28.373213616867105,25.24876944134732,49.65981295994334],"R":2.334464876362496,"Tag":4}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 4},
        {R"({"Clip":false,"Shapes":[{"ShapeCylinder":{"O":[25.327894073690622,77.93958694667202,52.45827452194782],)"
         R"("P":[22.04002277041362,68.67346141632535,62.705073892262355],"R":2.8401977211914886,"Tag":2}},)"
         R"({"ShapeCylinder":{"O":[20.99269655263059,64.8598409826044,53.693198182374275],)"
         R"("P":[23.11677882273195,74.58319929223461,50.325982730444935],"R":2.1013668143123008,"Tag":1}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 3},
    };
    for (const auto& [scene, labels] : scenes) expect_written_closed(scene, labels);
}

// Curves where the other primitive's surface turns a corner (a rim, a box
// edge) within a cell or within the location tolerance. A sphere through
// which a cylinder's rim passes: the curve's two arms, on the side and on
// the cap, crossed one march cell whose centre lay outside both, and the
// cell's segments were paired by that centre into a loop running back
// over the curve; they now pair by the face of the cylinder each crossing
// lies on. A cylinder's rim poking 0.02 mm through a box face: the lens's
// chord on the cap ran within the tolerance of the rim and took the rim's
// nodes, which lie off the face. A box, and two spheres whose circle
// passes 0.003 mm below the box's top edge: the triple point on the side
// face went into the top face's curve too, past its end on the edge. Two
// boxes whose crossing turns a right-angled corner where a cylinder
// passes: the triple point on one straight piece, 0.1 mm from the corner,
// was snapped beside the other piece's end into it. A cylinder's rim
// poking 0.035 mm through a box face, the lens thinner than the grid:
// traced as a small loop round one grid point, both of its passes over
// the rim took the same tip, and the face crossed the cylinder's
// triangles.
TEST(CsgSurface, CurvesAtACornerOfTheOtherPrimitiveAreWrittenClosed) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[49.055605977838894,74.69097526976984,22.78871820475296],)"
         R"("R":5.478641863493806,"Tag":3}},{"ShapeCylinder":{"O":[47.05505245898118,70.72115915315567,26.64107695502239],)"
         R"("P":[48.01366278515914,76.73619699954223,18.131293155860313],"R":2.092998178302112,"Tag":3}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 3},
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[44.815676384905984,44.68291790108337,19.260013028900858],)"
         R"("Size":[15.048240464011782,12.898992191315406,13.666517561342056],"Tag":4}},)"
         R"({"ShapeCylinder":{"O":[43.047098962363144,49.08911665273516,26.533157004903636],)"
         R"("P":[31.461039246671525,41.33509065834213,22.082171736885453],"R":2.9269299186240163,"Tag":2}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 3},
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[32.1805496934056,72.78175047051717,40.068953378637886],)"
         R"("Size":[7.856054589877534,9.633966618554366,11.323904981294925],"Tag":3}},)"
         R"({"Sphere":{"O":[38.17587946175748,79.25971538165831,58.69468314935825],"R":7.726743601609034,"Tag":1}},)"
         R"({"Sphere":{"O":[38.94679653656797,74.7858553800472,51.92437889334791],"R":6.2908368947556275,"Tag":3}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 4},
        {R"({"Clip":false,"Shapes":[{"ShapeCylinder":{"O":[45.70912978694732,45.40700228016448,23.437310701285266],)"
         R"("P":[58.321407261992555,42.21339798084647,31.989126517760553],"R":3.1138542373532694,"Tag":1}},)"
         R"({"Box":{"O":[49.45518678729611,30.21476763526804,15.774051085370717],)"
         R"("Size":[7.1737929688305515,11.224614451062106,10.508201675637732],"Tag":4}},)"
         R"({"Box":{"O":[48.33250338261596,33.676386149557125,15.339554438974918],)"
         R"("Size":[9.444800638314804,8.966106353027573,10.226339004654266],"Tag":3}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 5},
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[32.1805496934056,72.78175047051717,40.068953378637886],)"
         R"("Size":[7.856054589877534,9.633966618554366,11.323904981294925],"Tag":3}},)"
         R"({"ShapeCylinder":{"O":[41.937639071316525,76.54117050160784,42.34888073390748],)"
         R"("P":[51.93764251361057,71.94272136783897,50.865746507785765],"R":2.7833994028310913,"Tag":2}},)"
         R"({"Sphere":{"O":[12,12,12],"R":0.5,"Tag":2}},{"Sphere":{"O":[88,88,88],"R":0.5,"Tag":2}}]})", 3},
    };
    for (const auto& [scene, labels] : scenes) expect_written_closed(scene, labels);
}

// A slender cone alone: its seams were sampled only by the first halving,
// so the lattice beside a seam was fanned into slivers reaching from mid
// length to the apex, and the two halves' slivers crossed on the surface
// ("241 pairs of triangles cross" for radius 1, 70 for radius 6). Each is
// written closed now, and its volume is the cone's.
TEST(CsgSurface, ASlenderConeIsWrittenWithoutFolds) {
    for (const double r : {1.0, 6.0}) {
        SCOPED_TRACE(r);
        std::ostringstream scene;
        scene << R"({"Clip":false,"Shapes":[{"ShapeCone":{"O":[50,50,20],"P":[50,50,80],"R":)" << r
              << R"(,"Tag":2}},{"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})";
        kor_test::ScratchDir dir;
        const auto run = convert(dir, scene.str());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(labels_closed(dir), 3u);
        const tn::Mesh mesh = tn::read_mesh((dir / "s.jmsh").string());
        double area = 0;
        const SurfaceMesh cone = label_surface(mesh, 2, area);
        const double tol = 5e-4 * 82 * std::sqrt(3.0);   // the domain runs from 9 to 91
        EXPECT_NEAR(PMP::volume(cone), kPi * r * r * 60 / 3, tol * area);
    }
}

// Pieces thinner than the least probe offset, which was 100 eps (0.0014 mm
// here): two box faces 0.0012 mm apart (the gap between them is outside
// both boxes) and a sphere cutting a box's corner 0.0007 mm deep. Both
// were probed from beyond the other surface, labelled as their
// neighbours and left open; the offset now goes down to the single
// precision of the probes.
TEST(CsgSurface, PiecesThinnerThanTheProbeAreLabelledFromWithin) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[22.551562061250443,48.4505923925979,62.59664534258777],)"
         R"("Size":[26.07616957617634,19.38591956752291,23.400192674801918],"Tag":2}},)"
         R"({"Box":{"O":[40.43912315402329,41.45903750248908,29.774596103607486],)"
         R"("Size":[32.0440377453682,19.42051638592642,32.823259967501215],"Tag":3}},)"
         R"({"Sphere":{"O":[10,10,10],"R":0.5,"Tag":2}},{"Sphere":{"O":[90,90,90],"R":0.5,"Tag":2}}]})", 3},
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[17.717524800290985,24.49943592860396,28.9139231026192],)"
         R"("Size":[29.76599386538576,21.87436514034519,29.8359453107489],"Tag":2}},)"
         R"({"Sphere":{"O":[24.82054880485152,34.593417659126246,38.876900278862024],"R":15.86167058977991,"Tag":3}},)"
         R"({"Sphere":{"O":[10,10,10],"R":0.5,"Tag":2}},{"Sphere":{"O":[90,90,90],"R":0.5,"Tag":2}}]})", 3},
    };
    for (const auto& [scene, labels] : scenes) expect_written_closed(scene, labels);
}

// A cylinder's side crossing a box edge twice, 2.7 mm apart: its curves on
// the side face (0.084 mm below the edge at most) and on the top face
// (narrower than tol) cut two lenses off the faces. The top face's curve
// was thinned to its two ends, a chord lying on the edge, and in the
// cylinder's unit the side face's curve was taken for a second copy of the
// top face's; the side face's lens was left open. A chord along a
// straight side edge now keeps the nodes between, and a copy must lie on
// the same face of the other primitive.
TEST(CsgSurface, CurvesGrazingAnEdgeAreWrittenClosed) {
    const std::pair<const char*, size_t> scenes[] = {   // scene, labels
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[38.599578346915095,24.894108283538635,31.58984531734611],)"
         R"("Size":[24.042246463219747,31.469496923273706,26.679580729506842],"Tag":2}},)"
         R"({"ShapeCylinder":{"O":[67.16678834222103,50.94222969279275,65.13937263507505],)"
         R"("P":[84.64723366084075,80.07722134225182,44.523894641437266],"R":7.94836244734088,"Tag":2}},)"
         R"({"Sphere":{"O":[10,10,10],"R":0.5,"Tag":2}},{"Sphere":{"O":[90,90,90],"R":0.5,"Tag":2}}]})", 2},
    };
    for (const auto& [scene, labels] : scenes) expect_written_closed(scene, labels);
}

// Faults of the random and cone benchmark scenes, each on the pair of
// primitives cut from a refused scene (two small far spheres keep its
// domain). A closed curve on a cylinder's cap within the location
// tolerance of the rim was handed to the side too, where its segments,
// laid onto the rim, bounded a sliver no neighbour had. Where a curve
// passes from one face of a box (or one half of a cone) to the next, the
// crossing of the other primitive's edge was taken on the neighbouring
// face, close to both ends but off the curve. A curve crossing a
// cylinder's seam a few nanometres from a traced node got no node on the
// seam, and the segment lay on neither half. A sliver beside a sphere's
// seam plane near the pole was labelled at a plane centroid that maps
// onto the sphere beyond the box face. Two units closing the same sliver
// with the same flat triangle from opposite sides (a sphere's two halves
// at the pole beside the seam; a cone's side and base where a curve runs
// 0.011 mm beside the rim) had one copy dropped by the weld. A cylinder's
// seam poking 0.004 mm into a box, between two samples of the seam, got
// no node where the curve crosses it; a cone's tip poking through a box
// face got none on the box edge where the refined curve crosses it; and a
// box face took the neighbouring face's curve nodes a few micrometres off
// it. Each surface is written closed, and
// the union of the primitives (the background's surface) has gmsh's
// OpenCASCADE volume.
TEST(CsgSurface, PairsCutFromRefusedScenesAreWrittenClosed) {
    struct Case {
        const char* scene;
        const char* peer;   // gmsh_boolean_volumes.py input: a box round everything, then the primitives
        size_t labels;
        double tol;         // the chord tolerance of the scene's domain, mm
    };
    const Case cases[] = {
        // a sphere's circle on a cylinder's cap 0.013 mm inside the rim
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[64.837475973397,32.16515794075458,32.309519245829215],)"
         R"("R":18.497459194549602,"Tag":1}},{"ShapeCylinder":{"O":[52.61049994976501,27.460198481156972,22.629665275389247],)"
         R"("P":[60.50078887239731,32.27541889443898,47.51950228644924],"R":5.310167580588143,"Tag":2}},)"
         R"({"Sphere":{"O":[90,90,90],"R":1,"Tag":1}},{"Sphere":{"O":[10,10,10],"R":1,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "sphere 64.837475973397 32.16515794075458 32.309519245829215 18.497459194549602\n"
         "cylinder 52.61049994976501 27.460198481156972 22.629665275389247 60.50078887239731 32.27541889443898 47.51950228644924 5.310167580588143\n"
         "sphere 90 90 90 1\n"
         "sphere 10 10 10 1\n",
         3, 0.071},
        // a cylinder through a box's lower edge
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[40.97792376311277,38.74521788738849,44.41398079306082],)"
         R"("Size":[17.49636292480738,16.4484919998716,29.363195140609903],"Tag":2}},)"
         R"({"ShapeCylinder":{"O":[45.966024074303206,65.73680494747651,20.126363201066642],)"
         R"("P":[56.59975186883874,52.717628791684696,41.49896715609586],"R":5.438247197038201,"Tag":3}},)"
         R"({"Sphere":{"O":[16.296302525546256,8.068694528401856,7.6176627427546375],)"
         R"("R":0.5,"Tag":1}},{"Sphere":{"O":[90.07703709339755,92.76754528151993,81.43603959684752],)"
         R"("R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "box 40.97792376311277 38.74521788738849 44.41398079306082 58.47428668792015 55.19370988726009 73.77717593367072\n"
         "cylinder 45.966024074303206 65.73680494747651 20.126363201066642 56.59975186883874 52.717628791684696 41.49896715609586 5.438247197038201\n"
         "sphere 16.296302525546256 8.068694528401856 7.6176627427546375 0.5\n"
         "sphere 90.07703709339755 92.76754528151993 81.43603959684752 0.5\n",
         4, 0.068},
        // two cones meeting near both rims
        {R"({"Clip":false,"Shapes":[{"ShapeCone":{"O":[35.579080439653424,70.77540454902527,49.83612608331477],)"
         R"("P":[19.630337068356546,84.38888259417855,61.588272961966254],"R":4.807503118529429,"Tag":4}},)"
         R"({"ShapeCone":{"O":[34.169395956530174,63.94666577448029,51.99461643137191],)"
         R"("P":[45.10177162726965,62.254887982946244,63.0572076441279],"R":3.1289606852285647,"Tag":2}},)"
         R"({"Sphere":{"O":[9.457512415088061,15.202518280656589,7.060170816088792],)"
         R"("R":0.5,"Tag":1}},{"Sphere":{"O":[92.56075904178158,92.8017470023243,90.33370150353664],)"
         R"("R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "cone 35.579080439653424 70.77540454902527 49.83612608331477 19.630337068356546 84.38888259417855 61.588272961966254 4.807503118529429 0\n"
         "cone 34.169395956530174 63.94666577448029 51.99461643137191 45.10177162726965 62.254887982946244 63.0572076441279 3.1289606852285647 0\n"
         "sphere 9.457512415088061 15.202518280656589 7.060170816088792 0.5\n"
         "sphere 92.56075904178158 92.8017470023243 90.33370150353664 0.5\n",
         4, 0.071},
        // a sphere and a cylinder of one tag, the curve passing the seam
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[26.777430210569783,27.85113001420595,55.835653414767265],)"
         R"("R":11.72726160745705,"Tag":1}},{"ShapeCylinder":{"O":[30.497170640645816,30.341856021588253,66.03813316844594],)"
         R"("P":[39.20209019699385,26.69623627677107,44.38744221016674],"R":4.72363667856538,"Tag":1}},)"
         R"({"Sphere":{"O":[12.957160044931916,0.8387532116238612,6.63681498103259],)"
         R"("R":0.5,"Tag":1}},{"Sphere":{"O":[79.88779624187711,89.49832426055674,70.26176984701132],)"
         R"("R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "sphere 26.777430210569783 27.85113001420595 55.835653414767265 11.72726160745705\n"
         "cylinder 30.497170640645816 30.341856021588253 66.03813316844594 39.20209019699385 26.69623627677107 44.38744221016674 4.72363667856538\n"
         "sphere 12.957160044931916 0.8387532116238612 6.63681498103259 0.5\n"
         "sphere 79.88779624187711 89.49832426055674 70.26176984701132 0.5\n",
         2, 0.065},
        // a cylinder's rim beside a box face
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[51.45436738328378,31.371160913987374,37.208366196559766],)"
         R"("Size":[28.486184595682204,25.08729523092241,25.47835194180229],"Tag":3}},)"
         R"({"ShapeCylinder":{"O":[46.89462940475144,45.59167511430363,60.26183594042861],)"
         R"("P":[64.77923507755065,35.52932717016539,47.11513754163833],"R":4.874200016450617,"Tag":4}},)"
         R"({"Sphere":{"O":[12.957160044931916,0.8387532116238612,6.63681498103259],)"
         R"("R":0.5,"Tag":1}},{"Sphere":{"O":[79.88779624187711,89.49832426055674,70.26176984701132],)"
         R"("R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "box 51.45436738328378 31.371160913987374 37.208366196559766 79.94055197896598 56.45845614490979 62.68671813836205\n"
         "cylinder 46.89462940475144 45.59167511430363 60.26183594042861 64.77923507755065 35.52932717016539 47.11513754163833 4.874200016450617\n"
         "sphere 12.957160044931916 0.8387532116238612 6.63681498103259 0.5\n"
         "sphere 79.88779624187711 89.49832426055674 70.26176984701132 0.5\n",
         4, 0.065},
        // a box face 0.07 mm beside a sphere's seam plane, 0.3 mm below its pole
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[33.60235156286293,77.73770215006297,27.579853919051573],)"
         R"("R":15.408679937125084,"Tag":1}},{"Box":{"O":[14.90131624034835,64.62522414108582,42.661341788400456],)"
         R"("Size":[18.767867363963497,19.136027331591087,15.567384161253715],"Tag":3}},)"
         R"({"Sphere":{"O":[15.40131624034835,9.702675360332627,12.671173981926488],)"
         R"("R":0.5,"Tag":1}},{"Sphere":{"O":[95.97994490641557,92.64638208718806,88.12754193261341],)"
         R"("R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "sphere 33.60235156286293 77.73770215006297 27.579853919051573 15.408679937125084\n"
         "box 14.90131624034835 64.62522414108582 42.661341788400456 33.66918360431185 83.76125147267692 58.22872594965417\n"
         "sphere 15.40131624034835 9.702675360332627 12.671173981926488 0.5\n"
         "sphere 95.97994490641557 92.64638208718806 88.12754193261341 0.5\n",
         3, 0.070},
        // a sphere's pole 1.2 mm beside a box face: both halves close the seam's last sliver with one triangle
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[51.34724629639327,69.05548516317566,45.26131271819245],)"
         R"("R":5.43696905983737,"Tag":1}},{"Box":{"O":[45.45378991439192,58.67857465268992,38.23791444492938],)"
         R"("Size":[12.294574589872136,9.224791969221698,10.737533090752773],)"
         R"("Tag":2}},{"Sphere":{"O":[8.080549964893047,15.26196803348138,12.446921089940826],"R":0.5,)"
         R"("Tag":1}},{"Sphere":{"O":[84.0291694462098,91.33398957467887,90.13936506068534],"R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "sphere 51.34724629639327 69.05548516317566 45.26131271819245 5.43696905983737\n"
         "box 45.45378991439192 58.67857465268992 38.23791444492938 57.74836450426405 67.90336662191162 48.97544753568215\n"
         "sphere 8.080549964893047 15.26196803348138 12.446921089940826 0.5\n"
         "sphere 84.0291694462098 91.33398957467887 90.13936506068534 0.5\n",
         3, 0.067},
        // a cylinder's seam 0.004 mm inside the box edge its curve turns round
        {R"({"Clip":false,"Shapes":[{"Box":{"O":[60.741911281672486,41.93223914823254,22.21994798184722],)"
         R"("Size":[10.212380117854313,12.134477892789185,13.45597525830214],)"
         R"("Tag":3}},{"ShapeCylinder":{"O":[60.12536217364073,47.66246315182403,32.25407250742249],)"
         R"("P":[63.28231905144728,36.75304491185077,38.2055078794534],"R":2.5643819220268416,)"
         R"("Tag":4}},{"Sphere":{"O":[8.080549964893047,15.26196803348138,12.446921089940826],"R":0.5,)"
         R"("Tag":1}},{"Sphere":{"O":[84.0291694462098,91.33398957467887,90.13936506068534],"R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "box 60.741911281672486 41.93223914823254 22.21994798184722 70.9542913995268 54.066717041021725 35.67592324014936\n"
         "cylinder 60.12536217364073 47.66246315182403 32.25407250742249 63.28231905144728 36.75304491185077 38.2055078794534 2.5643819220268416\n"
         "sphere 8.080549964893047 15.26196803348138 12.446921089940826 0.5\n"
         "sphere 84.0291694462098 91.33398957467887 90.13936506068534 0.5\n",
         4, 0.067},
        // a cone's tip poking 0.004 mm through a box's top face beside the face traced
        {R"({"Clip":false,"Shapes":[{"ShapeCone":{"O":[61.296703350597895,73.0983513203441,42.92782176297681],)"
         R"("P":[55.7280901519639,61.59360834939208,37.36079175058833],"R":2.7882638823648294,)"
         R"("Tag":2}},{"Box":{"O":[47.49939194927846,58.779207175021625,33.41870723371184],)"
         R"("Size":[9.572654518970328,10.304559743801823,6.8510022337038015],)"
         R"("Tag":1}},{"Sphere":{"O":[8.080549964893047,15.26196803348138,12.446921089940826],"R":0.5,)"
         R"("Tag":1}},{"Sphere":{"O":[84.0291694462098,91.33398957467887,90.13936506068534],"R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "cone 61.296703350597895 73.0983513203441 42.92782176297681 55.7280901519639 61.59360834939208 37.36079175058833 2.7882638823648294 0\n"
         "box 47.49939194927846 58.779207175021625 33.41870723371184 57.072046468248786 69.08376691882344 40.269709467415645\n"
         "sphere 8.080549964893047 15.26196803348138 12.446921089940826 0.5\n"
         "sphere 84.0291694462098 91.33398957467887 90.13936506068534 0.5\n",
         3, 0.067},
        // a sphere's curve on a cone's side 0.011 mm beside its base rim
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[29.767799952776944,43.342713396306394,47.357357801815695],)"
         R"("R":7.723207773924629,)"
         R"("Tag":2}},{"ShapeCone":{"O":[25.781992224935365,48.21961599610677,49.01143319321194],)"
         R"("P":[39.15624010401639,53.743969407349915,45.75693506839563],"R":2.966349574732216,)"
         R"("Tag":4}},{"Sphere":{"O":[8.080549964893047,15.26196803348138,12.446921089940826],"R":0.5,)"
         R"("Tag":1}},{"Sphere":{"O":[84.0291694462098,91.33398957467887,90.13936506068534],"R":0.5,"Tag":1}}]})",
         "box -1000 -1000 -1000 1000 1000 1000\n"
         "sphere 29.767799952776944 43.342713396306394 47.357357801815695 7.723207773924629\n"
         "cone 25.781992224935365 48.21961599610677 49.01143319321194 39.15624010401639 53.743969407349915 45.75693506839563 2.966349574732216 0\n"
         "sphere 8.080549964893047 15.26196803348138 12.446921089940826 0.5\n"
         "sphere 84.0291694462098 91.33398957467887 90.13936506068534 0.5\n",
         4, 0.067},
    };
    const bool gmsh = kor_test::run_command({"/usr/bin/python3", "-c", "import gmsh"}).exit_code == 0;
    size_t compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        kor_test::ScratchDir dir;
        const auto r = convert(dir, c.scene);
        EXPECT_EQ(r.exit_code, 0) << r.err;   // every row, so one fault shows all the rows it breaks
        if (r.exit_code != 0) continue;
        EXPECT_EQ(kor_test::run_korvane({"--mode", "check", "-i", "s.jmsh"}, dir.path()).exit_code, 0);
        EXPECT_EQ(labels_closed(dir), c.labels);
        if (!gmsh) continue;
        kor_test::write_file(dir / "prims.txt", c.peer);
        const auto run = kor_test::run_command(
            {"/usr/bin/python3", (kor_test::tests_dir() / "csg" / "gmsh_boolean_volumes.py").string(), "prims.txt"},
            dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::istringstream in(run.out);
        double uni = 0;
        for (int i; in >> i;) {
            double v;
            in >> v;
            if (i > 0) uni += v;   // region 0 is the box round everything less the primitives
        }
        double area = 0;
        const SurfaceMesh outside = label_surface(tn::read_mesh((dir / "s.jmsh").string()), 0, area);
        EXPECT_NEAR(std::fabs(PMP::volume(outside)), uni, c.tol * area);
        ++compared;
    }
    if (!gmsh) KOR_SKIP_MISSING("python3-gmsh not installed");
    EXPECT_EQ(compared, std::size(cases));
}

// Surfaces still traced too coarsely are refused with the reason, exit 1
// and no file, never written broken; once traced right they must be
// closed and free of crossings. Two spheres, a box and a cylinder whose
// label surfaces close but cross each other in pairs of triangles.
TEST(CsgSurface, BrokenSurfacesAreRefusedNotWritten) {
    struct Case {
        const char* scene;
        const char* why;   // the refusal after "exact surface: "
        size_t labels;     // label surfaces once written
    };
    const Case cases[] = {
        {R"({"Clip":false,"Shapes":[{"Sphere":{"O":[66.61569191003936,20.973242203764645,61.201433371885514],)"
         R"("R":20.568010776274413,"Tag":1}},{"Box":{"O":[52.48870317987002,24.917063301727662,29.900323689358924],)"
         R"("Size":[32.26050980672075,30.7973052862147,34.87434562255425],"Tag":2}},)"
         R"({"ShapeCylinder":{"O":[55.799239544768625,59.02185611079926,65.33727335675906],)"
         R"("P":[74.19485603255222,22.064031607707378,44.520572056194894],"R":9.246868769489193,"Tag":3}},)"
         R"({"Sphere":{"O":[68.51630684900599,62.74764878746749,55.43498740465457],"R":16.416825116836247,"Tag":4}}]})",
         " pairs of triangles cross (a near tangency traced too coarsely)", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        kor_test::ScratchDir dir;
        const auto r = convert(dir, c.scene);
        if (r.exit_code == 0) {
            EXPECT_EQ(kor_test::run_korvane({"--mode", "check", "-i", "s.jmsh"}, dir.path()).exit_code, 0);
            EXPECT_EQ(labels_closed(dir), c.labels);
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("korvane: fatal: scene.json: exact surface: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "s.jmsh"));
    }
}

}  // namespace

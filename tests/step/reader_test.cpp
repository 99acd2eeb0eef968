// The B-rep reader end to end on the shared STEP files: every face meshed,
// every solid's surface closed, and its volume, area and bounding box
// against OCC's exact values (gmsh's OpenCASCADE kernel through its Python
// module), and the command-line summary and check of one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "meshio/kor_meshio.h"
#include "step/kor_step.h"
#include "step_test_util.h"
#include "support/kor_test_support.h"

namespace {

struct Measure {
    double volume = 0, area = 0;
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
};

// Signed enclosed volume, area and box of each label's triangles.
std::map<int, Measure> measure(const tn::Mesh& m) {
    std::map<int, Measure> out;
    for (size_t t = 0; t < m.tris.size() / 3; ++t) {
        Measure& s = out[m.tri_labels[2 * t]];
        tn::sg::Vec3 p[3];
        for (int c = 0; c < 3; ++c) {
            const size_t n = size_t(m.tris[3 * t + c]);
            p[c] = tn::sg::Vec3{m.nodes[3 * n], m.nodes[3 * n + 1], m.nodes[3 * n + 2]};
            for (int k = 0; k < 3; ++k) s.lo[k] = std::min(s.lo[k], p[c][k]), s.hi[k] = std::max(s.hi[k], p[c][k]);
        }
        s.volume += tn::sg::dot(p[0], tn::sg::cross(p[1], p[2])) / 6;
        s.area += tn::sg::norm(tn::sg::cross(p[1] - p[0], p[2] - p[0])) / 2;
    }
    return out;
}

// Directed edges of one label that no triangle of that label walks back.
size_t unmatched_edges(const tn::Mesh& m) {
    std::map<std::array<int, 3>, int> count;
    for (size_t t = 0; t < m.tris.size() / 3; ++t)
        for (int c = 0; c < 3; ++c) {
            const int a = m.tris[3 * t + c], b = m.tris[3 * t + (c + 1) % 3], label = m.tri_labels[2 * t];
            if (a < b) ++count[{label, a, b}];
            else --count[{label, b, a}];
        }
    size_t bad = 0;
    for (const auto& [key, n] : count) bad += n != 0;
    return bad;
}

// OCC's solids: volume, area and box per line.
std::vector<Measure> occ_solids(const std::string& file) {
    const kor_test::RunResult r = kor_test::run_command(
        {KOR_PYTHON, std::string(KOR_STEP_TEST_DIR) + "/occ_mass.py", file});
    std::vector<Measure> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<double> v = step_test::numbers_of(line);
        if (v.size() != 8) continue;
        Measure s;
        s.volume = v[0], s.area = v[1];
        for (int k = 0; k < 3; ++k) s.lo[k] = v[2 + k], s.hi[k] = v[5 + k];
        out.push_back(s);
    }
    return out;
}

bool have_occ_python() {
    return kor_test::run_command({KOR_PYTHON, "-c", "import gmsh"}).exit_code == 0;
}

struct File {
    const char* name;
    size_t edges;     // EDGE_CURVE instances of the file
    bool tight_box;   // OCC's box is exact (no B-spline control hulls)
};

TEST(StepReader, SharedFilesAreClosedAndMatchOcc) {
    const File files[] = {
        {"gmsh-cube-colors.stp", 12, true},    {"netgen-screw.step", 22, false},
        {"gmsh-t20_data.step", 48, false},     {"occt-linkrods.step", 108, false},
        {"freecad-1210_SMD.stp", 36, true},    {"freecad-SOD_523.stp", 82, true},
        {"freecad-EPL22_6_16.stp", 88, true},  {"netgen-frame.step", 950, true},
        {"gmsh-as1-tu-203.stp", 126, true},
    };
    const bool occ = have_occ_python();
    size_t compared = 0;
    for (const File& f : files) {
        const std::filesystem::path path = kor_test::shared_data(std::string("step/") + f.name);
        KOR_SKIP_UNLESS(std::filesystem::exists(path), path.string());
        tn::StepStats stats;
        const tn::Mesh m = tn::read_step(path.string(), tn::StepOptions{}, &stats);
        EXPECT_EQ(stats.failed, 0u) << f.name;
        EXPECT_EQ(stats.edges, f.edges) << f.name;
        EXPECT_EQ(unmatched_edges(m), 0u) << f.name;
        EXPECT_EQ(stats.triangles, m.tris.size() / 3) << f.name;
        if (!occ) continue;
        const std::map<int, Measure> ours = measure(m);
        const std::vector<Measure> theirs = occ_solids(path.string());
        // OCC places the parts of an assembly; we read each solid once.
        if (std::string(f.name) == "gmsh-as1-tu-203.stp") continue;
        ASSERT_EQ(ours.size(), theirs.size()) << f.name;
        const double tol = stats.tolerance;
        for (size_t k = 0; k < theirs.size(); ++k) {
            const Measure& a = ours.at(int(k) + 1);
            const Measure& b = theirs[k];
            EXPECT_NEAR(a.volume, b.volume, tol * b.area) << f.name;
            EXPECT_NEAR(a.area, b.area, 0.01 * b.area) << f.name;
            // OCC bounds a B-spline by its control hull, so there ours only
            // has to lie inside its box.
            for (int c = 0; c < 3; ++c) {
                EXPECT_GE(a.lo[c], b.lo[c] - tol) << f.name << " axis " << c;
                EXPECT_LE(a.hi[c], b.hi[c] + tol) << f.name << " axis " << c;
                if (!f.tight_box) continue;
                EXPECT_NEAR(a.lo[c], b.lo[c], tol) << f.name << " axis " << c;
                EXPECT_NEAR(a.hi[c], b.hi[c], tol) << f.name << " axis " << c;
            }
            ++compared;
        }
    }
    if (!occ) KOR_SKIP_UNLESS(false, "python3-gmsh");
    EXPECT_EQ(compared, 8u);
}

// Small models written by gmsh from the .geo files beside them: a hollow
// sphere (a void shell written inside out), box / cylinder fragments with
// a torus and a cone, a revolved profile and an extruded ring.
TEST(StepReader, GmshFixturesMatchOcc) {
    const bool occ = have_occ_python();
    size_t compared = 0;
    for (const char* name : {"hollow_sphere", "parts", "revolved"}) {
        const std::string path = std::string(KOR_STEP_TEST_DIR) + "/data/" + name + ".step";
        tn::StepStats stats;
        const tn::Mesh m = tn::read_step(path, tn::StepOptions{}, &stats);
        EXPECT_EQ(stats.failed, 0u) << name;
        EXPECT_EQ(unmatched_edges(m), 0u) << name;
        if (std::string(name) == "hollow_sphere") {
            EXPECT_EQ(stats.entities, 44u);
            EXPECT_EQ(stats.solids, 1u);
            EXPECT_EQ(stats.shells, 2u);
            EXPECT_EQ(stats.faces, 2u);
            EXPECT_EQ(stats.edges, 0u);
            EXPECT_DOUBLE_EQ(stats.tolerance, 0.005);
            const double area = 4 * M_PI * (400 + 100);
            EXPECT_NEAR(measure(m).at(1).volume, 4 * M_PI / 3 * (8000 - 1000), stats.tolerance * area);
        }
        if (!occ) continue;
        std::vector<Measure> ours, theirs = occ_solids(path);
        for (const auto& [label, s] : measure(m)) ours.push_back(s);
        // The solids in the order of their lower box corners, to the
        // nearest mm: the peer's order of solids is its own.
        auto by_corner = [](const Measure& a, const Measure& b) {
            for (int c = 0; c < 3; ++c)
                if (std::round(a.lo[c]) != std::round(b.lo[c])) return std::round(a.lo[c]) < std::round(b.lo[c]);
            return false;
        };
        std::sort(ours.begin(), ours.end(), by_corner);
        std::sort(theirs.begin(), theirs.end(), by_corner);
        ASSERT_EQ(ours.size(), theirs.size()) << name;
        for (size_t k = 0; k < ours.size(); ++k) {
            EXPECT_NEAR(ours[k].volume, theirs[k].volume, stats.tolerance * theirs[k].area) << name << " " << k;
            EXPECT_NEAR(ours[k].area, theirs[k].area, 0.01 * theirs[k].area) << name << " " << k;
            // OCC's box of a torus is not tight: ours only lies inside it.
            for (int c = 0; c < 3; ++c) {
                EXPECT_GE(ours[k].lo[c], theirs[k].lo[c] - stats.tolerance) << name << " " << k;
                EXPECT_LE(ours[k].hi[c], theirs[k].hi[c] + stats.tolerance) << name << " " << k;
            }
            ++compared;
        }
    }
    if (!occ) KOR_SKIP_UNLESS(false, "python3-gmsh");
    EXPECT_EQ(compared, 9u);
}

TEST(StepReader, ConvertAndCheckAtTheCommandLine) {
    const std::filesystem::path path = kor_test::shared_data("step/netgen-frame.step");
    KOR_SKIP_UNLESS(std::filesystem::exists(path), path.string());
    kor_test::ScratchDir dir;
    const kor_test::RunResult c =
        kor_test::run_korvane({"--mode", "convert", "-i", path.string(), "-o", "frame.jmsh"}, dir.path());
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const std::string all = c.out + c.err;
    EXPECT_NE(all.find(": 11602 entities, unit 25.4 mm; 1 solids, 1 shells, 375 faces (0 failed), 950 edges -> "),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("[output] frame.jmsh written: "), std::string::npos) << all;
    const kor_test::RunResult k = kor_test::run_korvane({"--mode", "check", "-i", "frame.jmsh"}, dir.path());
    const std::string checked = k.out + k.err;
    EXPECT_EQ(k.exit_code, 0) << checked;
    EXPECT_NE(checked.find("[check] surface: 0 open edges, 0 junction edges, 0 region-boundary edges not closed, "
                           "0 self-intersections"),
              std::string::npos)
        << checked;
    EXPECT_NE(checked.find("[check] OK"), std::string::npos) << checked;
}

// Models that leave nothing to mesh fail with one line and write nothing.
TEST(StepReader, EmptyResultsFailAtTheCommandLine) {
    const std::string head = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n";
    const std::string solid = "#1=MANIFOLD_SOLID_BREP('',#2);#2=CLOSED_SHELL('',(#3));#3=ADVANCED_FACE('',(),#4,.T.);\n";
    const std::string net =
        "#5=CARTESIAN_POINT('',(0.,0.,0.));#6=CARTESIAN_POINT('',(1.,0.,0.));"
        "#7=CARTESIAN_POINT('',(0.,1.,0.));#8=CARTESIAN_POINT('',(1.,1.,0.));\n";
    struct Case {
        const char* name;
        std::string data, message;  // message follows "korvane: fatal: bad.step: "
    } cases[] = {
        {"no-solid", "#1=CARTESIAN_POINT('',(0.,0.,0.));\n",
         "no B-rep solid or shell (MANIFOLD_SOLID_BREP, BREP_WITH_VOIDS, SHELL_BASED_SURFACE_MODEL)"},
        {"unsupported", solid + "#4=FOO_SURFACE('');\n", "no face could be tessellated (surface FOO_SURFACE not supported)"},
        {"runaway-knots",
         solid + net + "#4=B_SPLINE_SURFACE_WITH_KNOTS('',1,1,((#5,#6),(#7,#8)),.UNSPECIFIED.,.F.,.F.,.F.,"
                       "(2000000000,2),(2,2),(0.,1.),(0.,1.),.UNSPECIFIED.);\n",
         "no face could be tessellated (a malformed B-spline surface)"},
    };
    for (const Case& c : cases) {
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "bad.step", head + c.data + "ENDSEC;\nEND-ISO-10303-21;\n");
        const kor_test::RunResult r =
            kor_test::run_korvane({"--mode", "convert", "-i", "bad.step", "-o", "x.jmsh"}, dir.path());
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, "korvane: fatal: bad.step: " + c.message + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.jmsh")) << c.name;
    }
}

// A sphere face without bounds: its size comes from the sphere's cube
// (2 sqrt(3) r), and KOR_STEP_FACEID labels by face instead of solid.
TEST(StepReader, WholeSphereAndFaceIdLabels) {
    const std::string text =
        "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1=MANIFOLD_SOLID_BREP('',#2);#2=CLOSED_SHELL('',(#3));"
        "#3=ADVANCED_FACE('',(),#4,.T.);#4=SPHERICAL_SURFACE('',#5,10.);#5=AXIS2_PLACEMENT_3D('',#6,$,$);"
        "#6=CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\nEND-ISO-10303-21;\n";
    for (bool face_id : {false, true}) {
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "ball.step", text);
        std::vector<std::string> env;
        if (face_id) env.push_back("KOR_STEP_FACEID=1");
        else env.push_back("KOR_STEP_FACEID");
        const kor_test::RunResult r =
            kor_test::run_korvane({"--mode", "convert", "-i", "ball.step", "-o", "ball.jmsh"}, dir.path(), env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE((r.out + r.err).find("1 solids, 1 shells, 1 faces (0 failed), 0 edges"), std::string::npos);
        EXPECT_NE((r.out + r.err).find("(tolerance 0.0173 mm)"), std::string::npos) << r.err;
        const tn::Mesh m = tn::read_mesh((dir / "ball.jmsh").string());
        ASSERT_FALSE(m.tri_labels.empty());
        for (size_t t = 0; t < m.tri_labels.size() / 2; ++t) {
            ASSERT_EQ(m.tri_labels[2 * t], face_id ? 3 : 1);
            ASSERT_EQ(m.tri_labels[2 * t + 1], 0);
        }
        EXPECT_EQ(unmatched_edges(m), 0u);
        EXPECT_NEAR(measure(m).at(face_id ? 3 : 1).volume, 4 * M_PI * 1000 / 3, 0.0173 * 4 * M_PI * 100);
    }
}

}  // namespace

// The exact surface's refusals on the command line: a shapes scene given to
// a mesh-input mode ends with the reader's message naming the file, exit 1
// and no output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>
#include <string>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

TEST(CsgCli, RefusalsReachTheCommandLine) {
    const std::string grid = R"({"Grid":{"Tag":1,"Size":[10,10,10]}})";
    const std::string unsupported =
        "exact surface: planes, slabs, layers, ellipsoids and lenses are not supported yet (use --mode mesh)";
    const struct {
        const char* name;
        std::string shapes;
        std::string error;
    } cases[] = {
        {"ellipsoid", R"({"ShapeEllipsoid":{"Tag":2,"O":[5,5,5],"R":[1,2,3]}})", unsupported},
        {"plane", R"({"ShapePlane3":{"Tag":2,"O":[5,5,5],"N":[0,0,1]}})", unsupported},
        {"lens", R"({"Lens":{"Tag":2,"O":[5,5,5],"Dir":[0,0,1],"R":2,"Front":{"D":1,"R":3},"Back":{"D":1,"R":3}}})",
         unsupported},
        {"sphere beyond the float range", R"({"Sphere":{"Tag":2,"O":[5,5,5],"R":1e39}})",
         "exact surface: primitive 1 is degenerate (radius inf)"},
        {"torus tube too wide", R"({"ShapeTorus":{"Tag":2,"O":[5,5,5],"N":[0,0,1],"R":1,"Rtube":2}})",
         "exact surface: primitive 1 is degenerate (tube radius 2 not below major radius 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "scene.json", R"({"Shapes":[)" + grid + "," + c.shapes + "]}");
        const auto r = kor_test::run_korvane({"--mode", "convert", "-i", "scene.json", "-o", "x.jmsh"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "korvane: fatal: scene.json: " + c.error + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "x.jmsh"));
    }
}

// The chain listing under KOR_CSG_DEBUG, one line per chain after
// thinning, then the surface's summary (or its refusal). Primitive 0 is the
// Grid's box.
TEST(CsgCli, ChainListing) {
    const std::string grid = R"({"Grid":{"Tag":1,"Size":[20,20,20]}})";
    const std::string box = R"({"Box":{"Tag":2,"O":[4,4,4],"Size":[12,12,6]}})";
    const std::string done = "";   // the surface is written
    const struct {
        const char* name;
        std::string shapes;
        std::vector<std::string> chains;   // "a-b closed|open"
        std::string error;
    } cases[] = {
        // the circle z = 10, radius 2, wholly inside the box's top face
        {"small sphere centred on the top face", box + R"(,{"Sphere":{"Tag":3,"O":[10,10,10],"R":2}})",
         {"1-2 closed"}, done},
        // arcs on the top and bottom faces from the face x = 4's edges, and the
        // two generator-parallel lines on the face x = 4
        {"cylinder through the box and its side",
         box + R"(,{"ShapeCylinder":{"Tag":3,"O":[5,10,2],"P":[5,10,14],"R":2}})",
         {"1-2 open", "1-2 open", "1-2 open", "1-2 open"}, done},
        // top faces in the plane z = 10; only the side x = 12 of box 1 meets box 2
        {"coplanar top faces crossing each other's outline",
         R"({"Box":{"Tag":2,"O":[4,4,4],"Size":[8,8,6]}},{"Box":{"Tag":3,"O":[8,6,6],"Size":[8,4,4]}})",
         {"1-2 open"}, done},
        {"two equal spheres",
         R"({"Sphere":{"Tag":2,"O":[10,10,10],"R":3}},{"Sphere":{"Tag":3,"O":[10,10,10],"R":3}})", {},
         "exact surface: two curved surfaces lie on each other (not supported yet: use --mode mesh)"},
        {"boxes apart", R"({"Sphere":{"Tag":2,"O":[4,4,4],"R":2}},{"Sphere":{"Tag":3,"O":[15,15,15],"R":2}})", {},
         done},
    };
    const std::string line(R"(\[csg-debug\] chain (\d+)-(\d+): (\d+) nodes, (closed|open))");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "scene.json", R"({"Shapes":[)" + grid + "," + c.shapes + "]}");
        const auto r = kor_test::run_korvane({"--mode", "convert", "-i", "scene.json", "-o", "x.jmsh"}, dir.path(),
                                             {"KOR_CSG_DEBUG=1"});
        EXPECT_EQ(r.exit_code, c.error.empty() ? 0 : 1);
        EXPECT_EQ(std::filesystem::exists(dir / "x.jmsh"), c.error.empty());
        std::istringstream in(r.err);
        std::vector<std::string> chains, other;
        for (std::string l; std::getline(in, l);) {
            if (const std::vector<std::string> m = kor_test::re_match_groups(l, line); !m.empty()) {
                EXPECT_GE(std::stoi(m[3]), 2) << l;
                chains.push_back(m[1] + "-" + m[2] + " " + m[4]);
            } else {
                other.push_back(l);
            }
        }
        EXPECT_EQ(chains, c.chains);
        if (c.error.empty()) {
            ASSERT_EQ(other.size(), 2u) << r.err;
            EXPECT_EQ(other[0].rfind("[csg]   scene.json: ", 0), 0u);
            EXPECT_EQ(other[1].rfind("[output] x.jmsh written: ", 0), 0u);
        } else {
            EXPECT_EQ(other, std::vector<std::string>{"korvane: fatal: scene.json: " + c.error});
        }
    }
}

}  // namespace

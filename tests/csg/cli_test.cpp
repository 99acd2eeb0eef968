// The exact surface's refusals on the command line: a shapes scene given to
// a mesh-input mode ends with the reader's message naming the file, exit 1
// and no output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
        {"every buildable primitive",
         R"({"Sphere":{"Tag":2,"O":[5,5,5],"R":3}},{"Box":{"Tag":3,"O":[1,1,1],"Size":[2,2,2]}},)"
         R"({"ShapeCylinder":{"Tag":4,"O":[5,5,1],"P":[5,5,8],"R":1}},{"ShapeCone":{"Tag":5,"O":[2,7,1],"P":[2,7,4],"R":1}},)"
         R"({"ShapeTorus":{"Tag":6,"O":[5,5,5],"N":[0,0,1],"R":3,"Rtube":0.5}})",
         "exact surface: not available in this build"},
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

}  // namespace

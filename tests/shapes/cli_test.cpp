// The built-in shapes through the korvane program: the usage list, refused
// names and dimensions (one fatal line, exit 1, nothing written), a shape
// through the volume road and a planar shape onto the single-slice road.
#include <gtest/gtest.h>

#include "support/kor_test_support.h"

namespace {

std::string last_line(const std::string& text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
}

}  // namespace

TEST(ShapesCli, UsageEndsWithTheShapeNames)
{
    kor_test::RunResult r = kor_test::run_korvane({"-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(last_line(r.err + r.out),
              "shapes: sphere twoballs corrsphere gyroid torus ushape tjunction helix3 boxhemi sandwich shells "
              "hollow slab wedge holeysheet graysphere graygyroid disk2d gray2d");
}

TEST(ShapesCli, RefusedNamesAndDimensions)
{
    struct Case {
        std::vector<std::string> args;
        std::string fatal;
    };
    const Case cases[] = {
        {{"--shape", "Sphere"}, "unknown shape 'Sphere'"},
        {{"--shape", "sphere "}, "unknown shape 'sphere '"},
        {{"--shape", "sphere", "--dim", "abc"}, "shape 'sphere': --dim 0: the dimension must be at least 1"},
        {{"--shape", "torus", "--dim", "-4"}, "shape 'torus': --dim -4: the dimension must be at least 1"},
        {{"--shape", "sphere", "--dim", "1291"},
         "shape 'sphere': --dim 1291 gives 2151685171 voxels; the voxel count must lie in 1 .. 2147483647"},
        {{"--shape", "gray2d", "--dim", "50000"},
         "shape 'gray2d': --dim 50000 gives 2500000000 voxels; the voxel count must lie in 1 .. 2147483647"},
    };
    for (const Case& c : cases) {
        kor_test::ScratchDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.jmsh"});
        kor_test::RunResult r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << c.fatal;
        EXPECT_EQ(r.err, "korvane: fatal: " + c.fatal + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh")) << c.fatal;
    }
}

TEST(ShapesCli, ShapesTakeTheVolumeAndSingleSliceRoads)
{
    kor_test::ScratchDir dir;
    kor_test::RunResult r = kor_test::run_korvane({"--shape", "twoballs", "--dim", "64", "-o", "tb.jmsh"}, dir.path());
    EXPECT_NE(r.err.find("[input] 64 x 64 x 64 voxels (1 x 1 x 1 mm), labels 0..2  ("), std::string::npos) << r.err;
    for (const char* stage : {"\n[grid]", "\n[seed]", "\n[relax]"})
        EXPECT_NE(r.err.find(stage), std::string::npos) << stage << " in\n" << r.err;
    if (r.exit_code == 0)
        EXPECT_NE(r.err.find("[output] tb.jmsh written: "), std::string::npos) << r.err;
    else
        EXPECT_FALSE(std::filesystem::exists(dir / "tb.jmsh")) << r.err;

    r = kor_test::run_korvane({"--shape", "disk2d", "--dim", "24", "--mode", "points", "-o", "d.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: a single-slice (2-D) input: only --mode mesh\n");
}

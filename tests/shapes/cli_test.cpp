// The built-in shapes through the korvane program: the usage list, refused
// names and dimensions (one fatal line, exit 1, nothing written), a shape
// through the volume road and a planar shape onto the single-slice road.
#include <gtest/gtest.h>

#include <fstream>

#include "support/kor_test_support.h"

namespace {

// Drops every trailing newline, then returns what follows the last one left: "a\nb\n\n" gives "b".
// Without a newline rfind returns npos, and npos + 1 wraps to 0, so the whole text comes back.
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
    // Both streams are joined, so the test does not depend on which one carries the usage text.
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
    // The value "abc" reaches the shape as 0 and is refused there, which is why the message names
    // --dim 0. The two large sizes cover the cubic count (1291 cubed) and the planar one (50000
    // squared, 2500000000).
    const Case cases[] = {
        {{"--shape", "Sphere"}, "unknown shape 'Sphere'"},
        {{"--shape", "sphere "}, "unknown shape 'sphere '"},
        {{"--shape", "sphere", "--dim", "abc"}, "shape 'sphere': --dim 0: the dimension must be at least 1"},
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
        // Compares all of stderr, so not even a progress line may come before the fatal one.
        EXPECT_EQ(r.err, "korvane: fatal: " + c.fatal + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh")) << c.fatal;
    }
    // A negative dimension is a meaningless setting: the parser refuses it.
    kor_test::ScratchDir dir;
    kor_test::RunResult r = kor_test::run_korvane({"--shape", "torus", "--dim", "-4", "-o", "out.jmsh"}, dir.path());
    // Exit code 2 with the options hint marks a refusal by the option parser. Exit code 1 with
    // "fatal:" marks a fault found later, in the shape or the input.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "korvane: --dim must be 0 or more (got -4)\n" + kor_test::kOptionsHint);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh"));
}

// Runs the same command as the end of the test above, so a change to this message or exit code has
// to be made in both.
TEST(ShapesCli, NegativeDimensionIsABadOption)
{
    kor_test::ScratchDir dir;
    kor_test::RunResult r = kor_test::run_korvane({"--shape", "torus", "--dim", "-4", "-o", "out.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "korvane: --dim must be 0 or more (got -4)\n" + kor_test::kOptionsHint);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh"));
}

TEST(ShapesCli, ShapesTakeTheVolumeAndSingleSliceRoads)
{
    kor_test::ScratchDir dir;
    kor_test::RunResult r = kor_test::run_korvane({"--shape", "twoballs", "--dim", "64", "-o", "tb.jmsh"}, dir.path());
    EXPECT_NE(r.err.find("[input] 64 x 64 x 64 voxels (1 x 1 x 1 mm), labels 0..2  ("), std::string::npos) << r.err;
    // The leading newline ties each stage name to the start of a line. The stages must show up
    // whether or not the run succeeds in the end.
    for (const char* stage : {"\n[grid]", "\n[seed]", "\n[relax]"})
        EXPECT_NE(r.err.find(stage), std::string::npos) << stage << " in\n" << r.err;
    // Either outcome is accepted at this coarse size, but it must be consistent: success reports
    // the written file, and failure leaves none behind.
    if (r.exit_code == 0)
        EXPECT_NE(r.err.find("[output] tb.jmsh written: "), std::string::npos) << r.err;
    else
        EXPECT_FALSE(std::filesystem::exists(dir / "tb.jmsh")) << r.err;

    // The mode is valid in itself and clashes only with a one-slice input, so this is a fatal
    // error with code 1, not a bad option with code 2.
    r = kor_test::run_korvane({"--shape", "disk2d", "--dim", "24", "--mode", "points", "-o", "d.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: a single-slice (2-D) input: only --mode mesh\n");
}

TEST(ShapesCli, ShapesDocumentsRefusedWithOneLine)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
        bool head = false;  // err is the head of the output (the rest names this machine's memory)
    };
    const std::string sphere = "{\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]}";
    // A document comes either from a file, whose path then leads the message, or as JSON text in
    // the argument itself, where no path appears. The leading space in the last case checks that
    // blanks before the brace still mean inline text. The raster figure follows from the ball: 2 /
    // 0.0001 is 20000 voxels a side, about 8e12 in all, and a few more a side bring it to 8.01e12.
    const Case cases[] = {
        // a file's errors begin with its path
        {{"--shape", "nosuch.json"}, 1, "korvane: fatal: shapes: cannot open nosuch.json\n"},
        {{"-i", "bad.json"}, 1, "korvane: fatal: bad.json: shapes: Sphere O wants [x, y, z]\n"},
        {{"-i", "ball.json", "--overlap", "Max"},
         2,
         "korvane: bad --overlap (overwrite nest split max min union cells order:L1,L2,..)\n" + kor_test::kOptionsHint},
        {{"-i", "ball.json", "--raster-voxel", "1e-4"},
         1,
         "korvane: fatal: ball.json: shapes: --raster-voxel 0.0001 asks for about 8.01e+12 raster voxels (",
         true},
        {{"-i", "{\"Shapes\":[{\"Sphere\":{\"O\":[0,0],\"R\":1}}]}"},
         1,
         "korvane: fatal: shapes: Sphere O wants [x, y, z]\n"},
        {{"-i", " {\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]}", "--raster-voxel", "1e-4"},
         1,
         "korvane: fatal: shapes: --raster-voxel 0.0001 asks for about 8.01e+12 raster voxels (",
         true},
    };
    for (const Case& c : cases) {
        kor_test::ScratchDir dir;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the program starts.
        std::ofstream(dir / "ball.json") << sphere;
        std::ofstream(dir / "bad.json") << "{\"Shapes\":[{\"Sphere\":{\"O\":[0,0],\"R\":1}}]}";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.jmsh"});
        kor_test::RunResult r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, c.exit_code) << c.err;
        // With head set only the beginning is compared. Output shorter than the expected text
        // comes back whole from substr and fails the comparison.
        EXPECT_EQ(c.head ? r.err.substr(0, c.err.size()) : r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh")) << c.err;
    }
}

TEST(ShapesCli, ShapesDocumentsThroughTheVolumeRoad)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each must appear on a line of its own (as a line start)
    };
    // The two balls in two.json have radius 1 and centres 1 apart, so they overlap and the overlap
    // rule matters. With nest the labels stay 0..2, cells gives the shared part a label of its own
    // (3), and union merges the second object into the first. With --shape-clip 0 the summary goes
    // straight from the labels to the semicolon, without "cut to the first". The single ball spans
    // 2 units, 12 voxels of 0.1667, and the 21 a side include the margin around it.
    const Case cases[] = {
        {{"-i", "ball.json", "--size", "0.5"},
         {"[shape] Sphere -> label 1\n",
          "[shape] 1 objects, labels 0..1, cut to the first; domain [-1 -1 -1] - [1 1 1]; a 21 x 21 x 21 raster of "
          "0.1667; 1 brick programs, "}},
        {{"-i", " {\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]}", "--size", "0.5"},
         {"[shape] 1 objects, labels 0..1, cut to the first; domain [-1 -1 -1] - [1 1 1]; a 21 x 21 x 21 raster of "}},
        {{"-i", "two.json", "--shape-clip", "0", "--overlap", "nest", "--size", "0.6"},
         {"[shape] overlap nest: the smaller object wins\n", "[shape] 2 objects, labels 0..2; "}},
        {{"-i", "two.json", "--shape-clip", "0", "--overlap", "cells", "--size", "0.6"},
         {"[shape] overlap cells: label 3 = labels 1 + 2\n", "[shape] 2 objects, labels 0..3; "}},
        {{"--shape", "two.json", "--shape-clip", "0", "--overlap", "union", "--size", "0.6"},
         {"[shape] overlap union: object 2 (label 2) joins object 1 (label 1)\n"}},
    };
    for (const Case& c : cases) {
        kor_test::ScratchDir dir;
        std::ofstream(dir / "ball.json") << "{\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]}";
        std::ofstream(dir / "two.json") << "{\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":1}},"
                                           "{\"Sphere\":{\"O\":[1,0,0],\"R\":1,\"Tag\":2}}]}";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--mode", "points", "-o", "p.jmsh"});
        kor_test::RunResult r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(("\n" + r.err).find("\n" + line), std::string::npos) << line << " in\n" << r.err;
        // No newline is added here, so each stage has to come after some earlier line, as the
        // [shape] lines do for [input].
        for (const char* stage : {"\n[input]", "\n[grid]", "\n[seed]", "\n[relax]", "\n[output] p.jmsh written: "})
            EXPECT_NE(r.err.find(stage), std::string::npos) << stage << " in\n" << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "p.jmsh"));
    }
}

// The korvane program end to end: usage, version, argument errors, the
// "wants" lines of the modes and the exit codes, checked on the exact
// standard error text.
#include <gtest/gtest.h>

#include "support/kor_test_support.h"

using kor_test::run_korvane;

namespace {

const char* kUsageHead =
    "korvane 0.5.0 -- GPU particle (truss) multi-label tetrahedral mesher\n"
    "usage: ";

// The second and last line of every command-line error.
const std::string kHint = kor_test::kOptionsHint;

bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

}  // namespace

TEST(Cli, VersionGoesToStdout) {
    auto r = run_korvane({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "korvane 0.5.0\n");
    EXPECT_EQ(r.err, "");
}

TEST(Cli, HelpPrintsUsageAndStopsReading) {
    for (const char* h : {"-h", "--help"}) {
        // Options before it are read, the bad one after it is not.
        auto r = run_korvane({"--size", "2", h, "--bogus"});
        EXPECT_EQ(r.exit_code, 0) << h;
        EXPECT_TRUE(starts_with(r.err, kUsageHead)) << r.err;
        EXPECT_NE(r.err.find("\nshapes:"), std::string::npos);
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(r.out, "");
    }
}

// A bare "korvane" prints the whole usage; options without an input get one
// line and the pointer to -h.
TEST(Cli, NoInputExits2) {
    auto bare = run_korvane({});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_TRUE(starts_with(bare.err, kUsageHead)) << bare.err;
    for (auto args : std::vector<std::vector<std::string>>{{"-o", "x.jmsh"}, {"--faces"}}) {
        auto r = run_korvane(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "korvane: no input: give -i FILE or --shape NAME\n" + kHint) << r.err;
    }
}

TEST(Cli, ArgumentErrorsExit2WithTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the error's line; the pointer to -h follows it
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "korvane: unknown argument '--bogus'\n"},
        {{"-K", "4"}, "korvane: unknown argument '-K'\n"},
        {{""}, "korvane: unknown argument ''\n"},
        {{"--gpu", "-1"}, "korvane: unknown argument '-1'\n"},
        {{"-o"}, "korvane: -o needs a value\n"},
        {{"--size"}, "korvane: --size needs a value\n"},
        {{"--mode", "Mesh"},
         "korvane: --mode wants mesh, surface, points, tessellate, optimize, inflate, cdt, "
         "remesh, repair, check or convert\n"},
        {{"--relax", "slow"}, "korvane: --relax wants jacobi or fire\n"},
        {{"--trap", "Voxel"}, "korvane: --trap wants smooth or voxel\n"},
        {{"--inflate-keep", "both"}, "korvane: --inflate-keep wants area, volume or auto\n"},
        {{"--inflate-sulc", "x"}, "korvane: --inflate-sulc wants fs or ref\n"},
        {{"--surf-smooth-method", "foo"},
         "korvane: --surf-smooth-method wants laplacianhc, lowpass or laplacian\n"},
        {{"--overlap", "order"},
         "korvane: bad --overlap (overwrite nest split max min union cells order:L1,L2,..)\n"},
        {{"--overlap", ""},
         "korvane: bad --overlap (overwrite nest split max min union cells order:L1,L2,..)\n"},
        {{"--auto-labels", "cells"}, "korvane: --auto-labels wants cell or depth\n"},
        {{"--nest", ""}, "korvane: --nest wants labels, outermost first (e.g. 3,4,5)\n"},
        {{"--lsize", "70000:1"}, "korvane: --lsize: bad label\n"},
        // Settings without meaning.
        {{"--K", "-5"}, "korvane: --K must be 0 or more (got -5)\n"},
        {{"--hmax", "nan"}, "korvane: --hmax must be a finite number (got nan)\n"},
        {{"--iters", "-1"}, "korvane: --iters must be 0 or more (got -1)\n"},
        {{"--lsize", "-1:1"}, "korvane: --lsize: bad label\n"},
        {{"--lsize", "1:4,,2:3"}, "korvane: --lsize wants L:H[,L:H...] (got 1:4,,2:3)\n"},
        {{"--isize", "5:5:1"}, "korvane: isize: a pair needs two different labels\n"},
        {{"--isize", "70000:1"}, "korvane: isize: bad label\n"},
        {{"--isize", "2,"}, "korvane: isize: bad item '' (want H, L:H or A:B:H)\n"},
        {{"--tpm-pair", "1:1:0.3"},
         "korvane: tpm pair: bad item '1:1:0.3' (want A:B:T, labels A != B, 0 < T < 1)\n"},
        {{"--tpm-thresh", "2:1.0"},
         "korvane: tpm thresh: want label >= 0 and 0 < threshold < 1\n"},
        {{"--tpm-gap", "1:3:0.5"},
         "korvane: tpm gap: bad item '1:3:0.5' (want A:B:C[+C..]:D, labels A, B, C distinct, "
         "D > 0 mm)\n"},
    };
    for (const Case& c : cases) {
        // An input is given so that only the bad argument can stop the run.
        std::vector<std::string> args = {"-i", "in.nii"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_korvane(args);
        const std::string what = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.exit_code, 2) << what;
        EXPECT_EQ(r.err, c.err + kHint) << what;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, ModesWithoutTheirInputsSayWhatTheyWant) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--mode", "convert", "-i", "a.off"},
         "korvane: --mode convert wants -i FILE and -o OUTPUT (.jmsh .bmsh)\n"},
        {{"--mode", "convert", "--shape", "s", "-o", "b.jmsh"},
         "korvane: --mode convert wants -i FILE and -o OUTPUT (.jmsh .bmsh)\n"},
        {{"--mode", "check", "--shape", "sphere"},
         "korvane: --mode check wants -i MESH (.jmsh .bmsh .off .stl)\n"},
        {{"--mode", "optimize", "--image", "v.nii"},
         "korvane: --mode optimize wants -i MESH (.jmsh .bmsh with MeshElem)\n"},
        {{"--mode", "inflate", "-i", "m.jmsh"},
         "korvane: --mode inflate wants -i MESH (.jmsh .bmsh) and --inflate SETS\n"},
        {{"--mode", "cdt", "--image", "v.nii"},
         "korvane: --mode cdt wants -i SURFACES (.jmsh .bmsh .off .stl .poly .smesh .step) or "
         "SHAPES (.json)\n"},
    };
    kor_test::ScratchDir dir;
    for (const Case& c : cases) {
        auto r = run_korvane(c.args, dir.path());
        EXPECT_EQ(r.exit_code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was read or written.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Cli, ModeTessellateOfPointsWantsAnInput) {
    // Without --image and --shape, tessellate is the point-set mode; with
    // --image it takes the volume road, which needs no -i.
    kor_test::ScratchDir dir;
    auto r = run_korvane({"--mode", "tessellate", "-o", "x.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "korvane: no input: give -i FILE or --shape NAME\n" + kHint);  // it comes first
    r = run_korvane({"--mode", "tessellate", "--image", "v.nii"}, dir.path());
    EXPECT_NE(r.err.find("korvane: fatal: "), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Cli, InflateWantsAnOutputBeforeReadingTheInput) {
    kor_test::ScratchDir dir;
    auto r = run_korvane({"--mode", "inflate", "-i", "missing.jmsh", "--inflate", "2"},
                         dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "korvane: --mode inflate wants -o (or --inflate-out)\n");
    // A bad set is an argument error.
    r = run_korvane({"--mode", "inflate", "-i", "m.jmsh", "--inflate", "2@X"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "korvane: inflate: bad side '@X' in '2@X' (want @L or @R)\n" + kHint);
}

TEST(Cli, FailingModeEndsWithAFatalLineAndExit1) {
    kor_test::ScratchDir dir;
    // A missing input file fails inside the mode, never as a usage error.
    auto r = run_korvane({"--mode", "convert", "-i", "missing.off", "-o", "out.jmsh"},
                         dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(starts_with(r.err, "korvane: fatal: ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh"));
}

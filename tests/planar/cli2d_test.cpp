// The single-slice road of the korvane program on a slice written by
// nibabel: the progress lines, the written mesh, the refused modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include "support/kor_test_support.h"

namespace {

// A 64 x 64 slice: a disc of label 1, label 2 below a chord, a core of 3.
const char* kWriteDisc = R"(
import numpy as np, nibabel as nb, sys
n = 64
yy, xx = np.mgrid[0:n, 0:n]
r = np.hypot(xx - 31.5, yy - 31.5)
lab = np.zeros((n, n), np.uint16)
lab[r < 25] = 1
lab[(r < 25) & (yy > 36)] = 2
lab[r < 12] = 3
nb.save(nb.Nifti1Image(lab.T[:, :, None], np.diag([0.5, 0.5, 1, 1])), sys.argv[1])
)";

TEST(Cli2d, MeshesASlice) {
    kor_test::ScratchDir dir;
    const kor_test::RunResult py = kor_test::run_python(kWriteDisc, {(dir / "disc.nii.gz").string()});
    KOR_SKIP_UNLESS(py.exit_code == 0, "python3 with nibabel not usable: " << py.err);
    const kor_test::RunResult r = kor_test::run_korvane({"-i", "disc.nii.gz", "-o", "disc.jmsh"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[2d]    64 x 64 pixels -> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("conformity: 0 bad edges, 0 spanning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[output] disc.jmsh written (MeshTri: v1 v2 v3 label label)"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "disc.jmsh"));

    const kor_test::RunResult surface = kor_test::run_korvane({"-i", "disc.nii.gz", "--mode", "surface", "-o", "s.jmsh"}, dir.path());
    EXPECT_EQ(surface.exit_code, 1);
    EXPECT_EQ(surface.err, "korvane: fatal: a single-slice (2-D) input: only --mode mesh\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "s.jmsh"));

    const kor_test::RunResult debug =
        kor_test::run_korvane({"-i", "disc.nii.gz", "-o", "d.jmsh", "-v"}, dir.path(), {"KOR_2D_DEBUG=1"});
    ASSERT_EQ(debug.exit_code, 0) << debug.err;
    EXPECT_NE(debug.err.find("[2d] iter 0: max move "), std::string::npos);
    EXPECT_NE(debug.err.find("[2d] caps: flat "), std::string::npos);
}

}  // namespace

namespace {

// The built-in slices: four junctions on disk2d (the inner point and three
// rim points), both conforming.
TEST(Cli2d, BuiltInSlices) {
    kor_test::ScratchDir dir;
    const struct {
        const char* shape;
        const char* junctions;
    } cases[] = {{"disk2d", "(4 junctions, "}, {"gray2d", "(0 junctions, "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const kor_test::RunResult r = kor_test::run_korvane({"--shape", c.shape, "--dim", "64", "-o", "m.jmsh"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("[2d]    64 x 64 pixels -> "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.junctions), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("conformity: 0 bad edges, 0 spanning"), std::string::npos) << r.err;
    }
}

}  // namespace

// The korvane program on real slices and on the built-in disk2d, every
// written mesh read back and checked by numpy.
#include <gtest/gtest.h>

#include "planar/slices2d.h"

namespace {

using namespace planar_slices;

// aal z 90 and inia19 z 64 (151 labels up to 1582); cgal-liver and ch2bet
// take longer and run with the slow tests.
TEST(Slices2d, RealSlicesMeetTheInvariants) {
    int compared = 0;
    mesh_slices({{"labels/aal.nii.gz", 90, ""}, {"labels/inia19-NeuroMaps.nii.gz", 64, ""}}, compared);
    if (!HasFatalFailure() && !IsSkipped()) EXPECT_EQ(compared, 2);
}

// disk2d: four junctions (the inner point and three rim points), and a node
// where labels 1, 2 and 3 meet within 1.5 pixels of (0, 0.15), which is
// pixel (31.5, 36.3) at n = 64.
TEST(Slices2d, Disk2dJunctionAtTheInnerPoint) {
    kor_test::ScratchDir dir;
    kor_test::RunResult py;
    PYTHON_OR_SKIP(python_ran(kWriteDisk, {"64", "disk"}, dir, py), py);
    std::string err;
    mesh_and_check(dir, {"--shape", "disk2d", "--dim", "64"}, "disk", err, "31.5,36.3,1.5");
    EXPECT_NE(err.find("(4 junctions, "), std::string::npos) << err;
}

// A 2-D probability-map file takes the tissue-probability road into the
// planar mesher: either a mesh meeting the invariants or one of the planar
// mesher's own refusals, never a failure before it.
TEST(Slices2d, ProbabilityMapsReachThePlanarMesher) {
    const auto path = kor_test::shared_data("tpm/itk-bayes-memberships-2d.nii.gz");
    KOR_REQUIRE_FILE(path);
    kor_test::ScratchDir dir;
    const kor_test::RunResult r = kor_test::run_korvane({"-i", path.string(), "-o", "s.jmsh"}, dir.path());
    EXPECT_NE(r.err.find("[tpm] "), std::string::npos) << r.err;
    if (r.exit_code != 0) {
        EXPECT_EQ(r.err.find("korvane: fatal: korvane 2-D: "), r.err.find("korvane: fatal: ")) << r.err;
        EXPECT_NE(r.err.find("korvane: fatal: korvane 2-D: "), std::string::npos) << r.err;
        return;
    }
    EXPECT_NE(r.err.find("[2d]    181 x 217 pixels -> "), std::string::npos) << r.err;
}

}  // namespace

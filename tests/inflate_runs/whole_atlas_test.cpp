// The inflated output of a whole-atlas volume run, as a user asks for it:
// the two hemispheres' white matter of the 2 mm MNI152 segmentation. The
// summary and output lines, then the written file decoded by the Python
// script of the inflation tests. Minutes.
#include <gtest/gtest.h>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

TEST(InflateWholeAtlas, HemispheresOfMni152AfterTheVolumeRun) {
    const auto image = kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz");
    KOR_REQUIRE_FILE(image);
    kor_test::ScratchDir dir;
    const auto r = kor_test::run_korvane({"-i", image.string(), "-o", "head.jmsh", "--inflate", "lh_wm=3@L,rh_wm=3@R"},
                                         dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string summary(
        R"(\[infl\]  lh_wm=3@L,rh_wm=3@R: \d+ surface nodes \(\d+ pinch copies\), \d+ faces, 0 tets excluded, \d+ )"
        R"(cleaned \(\d+ surfaces, \d+ closed, keeping their area: \d+ cm2, \d+ mL\); 6 steps; tets: 0 moved, 0 held )"
        R"(on the boundary, smallest volume ratio 1; \d+ faces folded; sulc (-[0-9.]+) \.\. ([0-9.]+) mm  \(\d+ ms\)\n)");
    const std::vector<std::string> m = kor_test::re_search_groups(r.err, summary);
    ASSERT_FALSE(m.empty()) << r.err;
    EXPECT_TRUE(r.err.find("[output] head_inflated.jmsh written: the inflated mesh + the JGIFTI surfaces lh_wm, "
                           "lh_wm_inflated, rh_wm, rh_wm_inflated (SulcalDepth, Curvature)\n") != std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "head.jmsh"));
    const auto d = kor_test::run_command(
        {KOR_PYTHON, (kor_test::tests_dir() / "inflate/decode_inflated.py").string(), "head_inflated.jmsh"}, dir.path());
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_NE(d.out.find("surfaces lh_wm,lh_wm_inflated,rh_wm,rh_wm_inflated\n"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("median lh_wm_inflated ok\nsurface rh_wm"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("median rh_wm_inflated ok\nmesh nodes=0 tets=0\n"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("meta=AnatomicalStructurePrimary:CortexLeft;GeometricType:Inflated props=SulcalDepth:"),
              std::string::npos)
        << d.out;
}

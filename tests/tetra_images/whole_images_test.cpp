// Whole meshing runs on full images of the shared data: the default run
// (refinement, smoothing, optimiser) writes a mesh that the mode check
// passes with no tet turned over (exact orientation), and it leaves fewer
// tets under 10 degrees than the same run without those stages.
#include <gtest/gtest.h>

#include <regex>

#include "support/kor_test_support.h"

namespace {

size_t slivers10(const std::string& err) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, std::regex("\\[qual\\]  min dihedral [0-9.]+ deg, slivers <10: (\\d+) ")))
        << err;
    return m.empty() ? 0 : std::stoul(m[1]);
}

class WholeImage : public testing::TestWithParam<const char*> {};

TEST_P(WholeImage, FinishedMeshIsValidAndHasFewerSlivers) {
    const auto image = kor_test::shared_data(std::string("labels/") + GetParam() + ".nii.gz");
    KOR_REQUIRE_FILE(image);
    kor_test::ScratchDir dir;
    const kor_test::RunResult run = kor_test::run_korvane({"-i", image.string(), "-o", "m.jmsh"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "m.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("tets: 0 inverted,"), std::string::npos) << check.out << check.err;

    const kor_test::RunResult plain =
        kor_test::run_korvane({"-i", image.string(), "-q", "0", "--smooth", "0", "--opt", "0", "-o", "p.jmsh"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_LT(slivers10(run.err), slivers10(plain.err));
}

INSTANTIATE_TEST_SUITE_P(Atlases, WholeImage, testing::Values("aal", "mni152-2mm-fast-pveseg", "cgal-liver"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace

// Local moves through the program: the repair rounds of a JHU run move their
// nodes locally and the check line follows every such round; a crop of aal
// meshed with and without local moves passes the mode check both ways (a
// 40 x 40 x 36 block: its repair rounds still move nodes locally, in a
// fourth of the time of a 50 x 55 x 40 one).
#include <gtest/gtest.h>

#include <string>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

const char* kJhuLocalMoves = "/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz";

TEST(LocalMovesRun, JhuRoundsMoveLocallyAndEachIsChecked) {
    kor_test::ScratchDir dir;
    const auto atlas = kor_test::system_file(kJhuLocalMoves);
    KOR_REQUIRE_FILE(atlas);
    std::string input = atlas.string();
#ifdef KOR_CHECKED
    // Under the sanitizers 14 of the atlas's 50 labelled slabs (three fifths
    // of the run): seven repair rounds there still move their nodes locally.
    const kor_test::RunResult crop = kor_test::run_python(
        "import nibabel as nib, numpy as np, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "nib.save(nib.Nifti1Image(np.asarray(img.dataobj)[:, :, 36:50], img.affine), 'jhu.nii.gz')\n",
        {input}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;
    input = "jhu.nii.gz";
#endif
    const kor_test::RunResult run =
        kor_test::run_korvane({"-i", input, "--iters", "10", "-o", "m.jmsh"}, dir.path(),
                              {"KOR_TESS_TIMING=1", "KOR_LOCAL_MOVES_CHECK=1", "KOR_LOCAL_MOVES"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Each "local moves" line, then the check line of the same round.
    const std::string round("\\[tt\\] local moves (\\d+) of (\\d+)(.*)\n(.*\n)");
    const std::string check("\\[lmcheck\\] (\\d+) local moves: live (\\d+) tets, fresh (\\d+); only live (\\d+), only "
                           "fresh (\\d+)\n");
    size_t rounds = 0;
    for (const std::vector<std::string>& m : kor_test::re_search_all(run.err, round)) {
        EXPECT_EQ(m[1], m[2]) << m[0];
        EXPECT_EQ(m[3], "") << m[0];
        const std::string next = m[4];
        const std::vector<std::string> c = kor_test::re_match_groups(next, check);
        ASSERT_FALSE(c.empty()) << m[0];
        EXPECT_EQ(c[1], m[1]);
        // The common tets counted from either side agree.
        EXPECT_EQ(std::stoul(c[2]) - std::stoul(c[4]), std::stoul(c[3]) - std::stoul(c[5])) << next;
        ++rounds;
    }
    EXPECT_GE(rounds, 2u) << run.err;
    size_t checks = 0;
    for (size_t at = run.err.find("[lmcheck]"); at != std::string::npos; at = run.err.find("[lmcheck]", at + 1)) ++checks;
    EXPECT_EQ(checks, rounds);
}

TEST(LocalMovesRun, AalCropPassesTheCheckWithAndWithoutLocalMoves) {
    kor_test::ScratchDir dir;
    const auto atlas = kor_test::shared_data("labels/aal.nii.gz");
    KOR_REQUIRE_FILE(atlas);
    // Under the sanitizers the middle 30 x 30 x 28 of the block (three
    // fifths of the run): its repair rounds still move nodes locally.
#ifdef KOR_CHECKED
    const std::string block = "[65:95, 75:105, 54:82]";
#else
    const std::string block = "[60:100, 70:110, 50:86]";
#endif
    const kor_test::RunResult crop = kor_test::run_python(
        "import nibabel as nib, numpy as np, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "a = np.asarray(img.dataobj)" + block + "\n"
        "nib.save(nib.Nifti1Image(a, img.affine), 'aal.nii.gz')\n",
        {atlas.string()}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;
    for (const char* setting : {"KOR_LOCAL_MOVES", "KOR_LOCAL_MOVES=0"}) {
        const kor_test::RunResult run = kor_test::run_korvane({"-i", "aal.nii.gz", "--iters", "5", "-o", "m.jmsh"},
                                                              dir.path(), {"KOR_TESS_TIMING=1", setting});
        ASSERT_EQ(run.exit_code, 0) << setting << "\n" << run.err;
        const bool local = std::string(setting) == "KOR_LOCAL_MOVES";
        EXPECT_EQ(run.err.find("[tt] local moves ") != std::string::npos, local) << setting << "\n" << run.err;
        EXPECT_EQ(run.err.find("(rebuild)"), std::string::npos) << run.err;
        EXPECT_TRUE(kor_test::re_search(run.err, "\\(\\d+ fixes, [1-9]\\d* moved\\)")) << run.err;
        const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "m.jmsh"}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << setting << "\n" << check.out << check.err;
        EXPECT_NE((check.out + check.err).find("tets: 0 inverted"), std::string::npos) << check.out << check.err;
    }
}

}  // namespace

// Mode optimize on the mesh `make run` writes (the 2 mm white-matter atlas):
// its default -q 2 refinement once lowered the smallest dihedral angle from
// 15.00 to 12.37 degrees. A round that lowers it is now undone, the
// "[quality] post-opt" line says so, and the written mesh keeps the angle.
#include <gtest/gtest.h>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

double min_dihedral(const std::string& err, const std::string& tag) {
    const auto m = kor_test::re_search_groups(err, "\\[quality\\] " + tag + "[^\n]* min-dih=([0-9.]+) deg");
    EXPECT_FALSE(m.empty()) << err;
    return m.empty() ? -1 : std::stod(m[1]);
}

}  // namespace

TEST(OptimizeRun, TheMakeRunMeshKeepsItsSmallestDihedral) {
    const auto atlas = kor_test::system_file("/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz");
    KOR_REQUIRE_FILE(atlas);
    kor_test::ScratchDir dir;
    const auto mesh = kor_test::run_korvane({"-i", atlas.string(), "-o", "run-mesh.jmsh"}, dir.path());
    ASSERT_EQ(mesh.exit_code, 0) << mesh.err;
    const auto opt = kor_test::run_korvane({"--mode", "optimize", "-i", "run-mesh.jmsh", "-o", "opt.jmsh", "-v"}, dir.path());
    ASSERT_EQ(opt.exit_code, 0) << opt.err;
    const double before = min_dihedral(opt.err, "pre-opt");
    const double after = min_dihedral(opt.err, "post-opt");
    EXPECT_GE(before, 15.0);
    EXPECT_GE(after, before);
    EXPECT_NE(opt.err.find("[quality] post-opt (a -q refinement round that lowered the smallest dihedral was rolled back)"),
              std::string::npos)
        << opt.err;
    // The written file, read back by the check.
    const auto check = kor_test::run_korvane({"--mode", "check", "-i", "opt.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.err;
    const auto m = kor_test::re_search_groups(check.err, "min dihedral ([0-9.]+) deg");
    ASSERT_FALSE(m.empty()) << check.err;
    EXPECT_GE(std::stod(m[1]), before);
}

// The grid on real atlases of Debian's mricron-data: brick tables consistent
// with the label volume, sizes within their bounds, the overflow warning on
// an atlas whose bricks see more labels than a brick holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/kor_test_support.h"
#include "support/label_volume.h"
#include "particles/kor_grid.h"
#include "volume/kor_volume.h"

namespace {

struct AtlasCase {
    const char* file;
    int overflow;  // bricks that see more labels within R than a brick lists (counted with numpy)
};

class GridAtlas : public ::testing::TestWithParam<AtlasCase> {};

TEST_P(GridAtlas, BuildsConsistentTables)
{
    const auto path = kor_test::system_file(std::string("/usr/share/mricron/templates/") + GetParam().file);
    KOR_REQUIRE_FILE(path);
#ifdef KOR_CHECKED
    // Under the sanitizers the middle half of the atlas along each axis (an
    // eighth of its voxels: the whole of aal's 7 M takes minutes there),
    // where most of its labels still meet.
    const tn::LabelVolume whole = tn::load_label_volume(path.string(), false);
    const tn::LabelVolume vol =
        kor_test::crop(whole, whole.nx / 4, whole.ny / 4, whole.nz / 4, whole.nx / 2, whole.ny / 2, whole.nz / 2);
#else
    const tn::LabelVolume vol = tn::load_label_volume(path.string(), false);
#endif
    tn::Grid g;
    tn::build_grid_cpu(vol, tn::GridParams{}, g);

    const float vmin = (float)std::min({vol.voxel_size[0], vol.voxel_size[1], vol.voxel_size[2]});
    EXPECT_FLOAT_EQ(g.hbase, 3 * vmin);
    EXPECT_FLOAT_EQ(g.hmax, g.hbase);
    EXPECT_FLOAT_EQ(g.hmin, g.hbase / 3);
    EXPECT_EQ(g.R, 6);

    // Slot tables against the brick lists.
    size_t slots = 0;
    int overflow = 0;
    for (size_t b = 0; b < g.bl_cnt.size(); ++b) {
        const int n = std::min(g.bl_cnt[b], tn::kBrickLabels);
        overflow += g.bl_cnt[b] == tn::kBrickOverflow;
        EXPECT_EQ(g.bl_slot[b] >= 0, n >= 2) << "brick " << b;
        if (n < 2) continue;
        ASSERT_EQ((size_t)g.bl_slot[b], slots);
        for (int s = 0; s < n; ++s) {
            EXPECT_EQ(g.slot_brick[slots + s], (int)b);
            EXPECT_EQ(g.slot_label[slots + s], g.bl_lab[tn::kBrickLabels * b + s]);
            if (s > 0) {
                EXPECT_LT(g.bl_lab[tn::kBrickLabels * b + s - 1], g.bl_lab[tn::kBrickLabels * b + s]);
            }
        }
        slots += n;
    }
    EXPECT_EQ(g.slot_brick.size(), slots);
    EXPECT_EQ(g.phi.size(), slots * 512);
    EXPECT_EQ(g.n_overflow, overflow);
    EXPECT_EQ(g.n_overflow, GetParam().overflow);
    std::printf("%s: %zu slots over %d bricks, %d overflow, %d sweeps\n", GetParam().file, slots,
                (int)tn::grid_bricks_with_slots(g), g.n_overflow, g.sweeps);
    EXPECT_GT(slots, 0u);

    // Every size lies within the bounds and grades cover the voxels.
    ASSERT_EQ(g.hvox.size(), vol.labels.size());
    ASSERT_EQ(g.grade.size(), vol.labels.size());
    const auto [lo, hi] = std::minmax_element(g.hvox.begin(), g.hvox.end());
    EXPECT_GE(*lo, g.hmin);
    EXPECT_LE(*hi, g.hmax);
    EXPECT_LT(*lo, g.hmax) << "interfaces refine somewhere";
    EXPECT_GE(g.sweeps, 2);
    for (float p : g.phi) ASSERT_TRUE(p >= -1e-6f && p <= 1.0f + 1e-5f) << p;

    const std::string line = tn::grid_stage_line(g, 12.0);
    EXPECT_EQ(line.rfind("[grid]  " + std::to_string(slots) + " slots over ", 0), 0u) << line;
    const std::string warn = tn::grid_overflow_warning(g);
    if (g.n_overflow > 0) {
        EXPECT_EQ(warn, "korvane: warning: " + std::to_string(g.n_overflow) +
                            " bricks see more labels within 6 voxels than a brick holds; the extra labels' "
                            "interfaces are lost there (raise KOR_BL in kor_grid_body)\n");
    } else {
        EXPECT_EQ(warn, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Mricron, GridAtlas,
                         ::testing::Values(AtlasCase{"JHU-WhiteMatter-labels-2mm.nii.gz", 0},
                                           AtlasCase{"aal.nii.gz", 0}, AtlasCase{"AICHAmc.nii.gz", 0},
                                           AtlasCase{"inia19-NeuroMaps.nii.gz", 0}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             n = n.substr(0, n.find('.'));
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace

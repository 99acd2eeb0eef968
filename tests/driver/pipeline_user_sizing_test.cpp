// User sizing: the length of the list decides what it sizes; lsize keeps
// the smaller size; lengths that fit no form are refused unchanged.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_user_sizing.h"

namespace {

// 10 x 10 x 10 voxels with labels 0..3.
tn::LabelVolume cube() {
    tn::LabelVolume v;
    v.nx = v.ny = v.nz = 10;
    v.labels.assign(1000, 0);
    // One voxel for each nonzero label is enough: the highest label, 3, is what makes a list of 3
    // values, or 4 with the exterior, fit per label.
    v.labels[1] = 1, v.labels[2] = 2, v.labels[3] = 3;
    return v;
}

}  // namespace

TEST(UserSizing, LengthPicksPerLabelPerChannelOrPerVoxel) {
    const struct {
        const char* name;
        // Index 0 of the expected lsize is the exterior and stays 0. With channels {0, 1, 1, 2},
        // values {5, 3, 2, 4} give label 1 min(3, 2) = 2 and label 2 the 4, while the exterior's 5
        // is dropped. Zero or negative values set no size, so {1, -1, 0} over {0, 1.5} only lowers
        // label 1 and adds no entries.
        std::vector<double> values;
        std::vector<int> channels;
        std::vector<float> thresholds;
        std::vector<float> lsize_before;
        std::vector<float> lsize;
    } cases[] = {
        {"per label", {2, 3, 4}, {}, {}, {}, {0, 2, 3, 4}},
        {"per label with the exterior", {9, 2, 3, 4}, {}, {}, {}, {0, 2, 3, 4}},
        {"label count from thresholds", {5, 6}, {}, {100, 200}, {}, {0, 5, 6}},
        {"channels: smallest wins, exterior ignored", {5, 3, 2, 4}, {0, 1, 1, 2}, {}, {}, {0, 2, 4}},
        {"smaller --lsize stays", {2, 0, 0}, {}, {}, {0, 1.5f}, {0, 1.5f}},
        {"smaller value replaces", {1, -1, 0}, {}, {}, {0, 1.5f}, {0, 1.0f}},
        {"empty list changes nothing", {}, {}, {}, {0, 7}, {0, 7}},
    };
    for (const auto& c : cases) {
        tn::PipelineOptions o;
        o.thresholds = c.thresholds;
        o.grid_params.lsize = c.lsize_before;
        tn::apply_user_sizing(cube(), c.values, c.channels, o);
        EXPECT_EQ(o.grid_params.lsize, c.lsize) << c.name;
        // The per-voxel field must stay empty for every shorter list.
        EXPECT_TRUE(o.grid_params.sizing.empty()) << c.name;
    }

    tn::PipelineOptions o;
    std::vector<double> field(1000, 2.0);
    // A negative voxel value is expected to come out as 0, its neighbours untouched.
    field[5] = -3;
    tn::apply_user_sizing(cube(), field, {0, 1, 2}, o);  // per voxel wins over any other reading
    ASSERT_EQ(o.grid_params.sizing.size(), 1000u);
    EXPECT_EQ(o.grid_params.sizing[5], 0.0f);
    EXPECT_EQ(o.grid_params.sizing[6], 2.0f);
    EXPECT_TRUE(o.grid_params.lsize.empty());
}

TEST(UserSizing, RefusesLengthsThatFitNoForm) {
    const struct {
        // Three values alone would fit per label; giving four channels makes the same length an
        // error.
        std::vector<double> values;
        std::vector<int> channels;
        const char* message;
    } cases[] = {
        {{1, 2, 3, 4, 5}, {}, "korvane: sizing: 5 values; want one per voxel (1000), per label (3 or 4 with the exterior)"},
        {{1, 2, 3}, {0, 1, 1, 2}, "korvane: sizing: 3 values for 4 TPM channels (or give one per voxel)"},
    };
    for (const auto& c : cases) {
        tn::PipelineOptions o;
        o.grid_params.lsize = {0, 9};
        try {
            tn::apply_user_sizing(cube(), c.values, c.channels, o);
            // Reached only if nothing was thrown.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Checked after the throw, so a refusal must come before any write to lsize.
        EXPECT_EQ(o.grid_params.lsize, (std::vector<float>{0, 9}));
    }
}

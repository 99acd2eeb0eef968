// The longer real slices through the korvane program, checked by numpy:
// cgal-liver z 80 (labels 0, 127, 255 on 438 x 353 pixels) and ch2bet z 90
// meshed from gray values with two thresholds.
#include <gtest/gtest.h>

#include "planar/slices2d.h"

namespace {

TEST(Slices2dSlow, LargerSlicesMeetTheInvariants) {
    int compared = 0;
    planar_slices::mesh_slices({{"labels/cgal-liver.nii.gz", 80, ""}, {"gray/ch2bet.nii.gz", 90, "60,100"}}, compared);
    if (!HasFatalFailure() && !IsSkipped()) EXPECT_EQ(compared, 2);
}

}  // namespace

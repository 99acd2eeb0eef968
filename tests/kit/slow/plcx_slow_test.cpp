// Constrained recovery of the larger sample surfaces:
// minutes under the exact checker, so labelled slow.
#include <gtest/gtest.h>

#include "kit/support/recovery_cases.h"

namespace {

TEST(PlcxSlow, LargerSampleSurfacesAreRecovered) {
    kor_test::expect_samples_recovered({
        {"surfaces/joint.off"},    {"surfaces/anchor.off"}, {"surfaces/rotor.off"},
        {"surfaces/elephant.off"}, {"surfaces/femur.off"},  {"surfaces/knot1.off"}, {"surfaces/fandisk.off"},
        {"surfaces/cheese.off"}, {"surfaces/blobby.off"}, {"surfaces/meshlab-casting.off"},
        {"surfaces/netgen-part1.stl"}, {"surfaces/netgen-hinge.stl"}, {"surfaces/gmsh-t13_data.stl"},
        {"surfaces/gmsh-lever.stl"},
    });
}

}  // namespace

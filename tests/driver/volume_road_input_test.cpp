// Volume input: how an input is recognised, and the raster spacing chosen
// for surfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "driver/kor_volume_input.h"

namespace {

std::string load_error(const std::string& input) {
    try {
        tn::load_volume_file(input, tn::PipelineOptions{});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// One triangle with the given side lengths along x (a right triangle 3-4-5
// scaled by s), placed inside a cube of side `extent` given by two nodes.
tn::Mesh surface(double s, double extent) {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 3 * s, 0, 0, 0, 4 * s, 0, extent, extent, extent};
    m.tris = {0, 1, 2};
    return m;
}

}  // namespace

TEST(VolumeInput, InlineJsonOnlyWhenItStartsTheText) {
    EXPECT_EQ(load_error(" \t\r\n{\"Shapes\": []}").rfind("shapes: ", 0), 0u);
    EXPECT_EQ(load_error("[1]").rfind("shapes: ", 0), 0u);
    EXPECT_EQ(load_error("x{\"Shapes\": []}"),
              "x{\"Shapes\": []}: unsupported extension (want .nii/.nii.gz/.jnii/.bnii)");
    EXPECT_EQ(load_error(""), "unsupported extension (want .nii/.nii.gz/.jnii/.bnii)");
}

TEST(VolumeInput, RasterSpacingOfSurfaces) {
    EXPECT_DOUBLE_EQ(tn::mean_edge(surface(1, 200)), 4.0);
    EXPECT_EQ(tn::mean_edge(tn::Mesh{}), 0.0);
    const struct {
        double scale, size, expect;
    } cases[] = {
        {1, 0, 1.25},           // mean edge 4: min(2, 200 / 160)
        {0.25, 0, 0.5},         // mean edge 1
        {0.025, 0, 200.0 / 600},  // the floor
        {1, 3, 1.0},            // size / 3
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(tn::default_raster_voxel(surface(c.scale, 200), c.size), c.expect)
            << c.scale << " " << c.size;
    EXPECT_EQ(tn::default_raster_voxel(tn::Mesh{}, 0), 0.0);
}

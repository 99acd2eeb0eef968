// The planar mesher's output: node numbering by first use in the kept
// triangles, interface edges once from the larger label, the statistics'
// percentile positions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "planar/detail/tri2d.h"

namespace {

using namespace tn::planar_detail;

Field plane_field(std::vector<int32_t> labels) {
    Field f;
    f.nlab = int32_t(labels.size());
    f.plane_label = std::move(labels);
    return f;
}

tn::Image2D image_of(std::vector<uint16_t> labels) {
    tn::Image2D im;
    im.nx = im.ny = 2;
    im.labels = std::move(labels);
    return im;
}

// An exterior triangle first (its node 4 used by nothing else), then a
// label-5 and a label-2 triangle sharing the edge 1-2.
TEST(Output2d, NumberingAndInterfaceEdges) {
    Nodes2D nodes;
    for (const auto& p : std::vector<std::array<double, 2>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0.5}})
        nodes.add(p[0], p[1], 1, kInterior, -1, -1);
    Triangles2D tris;
    tris.tri = {1, 4, 3, /**/ 1, 3, 2, /**/ 0, 1, 2};
    tris.label = {0, 2, 1};  // planes: 0, label 5, label 2
    tris.spanning = {0, 0, 0};
    const tn::Image2D im = image_of({2, 5, 5, 0});
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    write_output(im, plane_field({0, 2, 5}), nodes, tris, mesh, stats);
    // Output nodes: 1, 3, 2 (label-5 triangle), then 0; node 4 is gone.
    EXPECT_EQ(mesh.xy, std::vector<double>({1, 0, 1, 1, 0, 1, 0, 0}));
    EXPECT_EQ(mesh.tris, std::vector<int32_t>({0, 1, 2, 3, 0, 2}));
    EXPECT_EQ(mesh.labels, std::vector<int32_t>({5, 2}));
    // From the label-5 triangle: 3-2 rim, 2-1 toward label 2, 1-3 toward the
    // exterior triangle; from the label-2 triangle its two rim edges only.
    EXPECT_EQ(mesh.edges, std::vector<int32_t>({1, 2, 5, 0, 2, 0, 5, 2, 0, 1, 5, 0, 2, 3, 2, 0, 3, 0, 2, 0}));
    EXPECT_EQ(stats.nodes, 4u);
    EXPECT_EQ(stats.triangles, 2u);
    ASSERT_EQ(stats.label_area.size(), 6u);
    EXPECT_DOUBLE_EQ(stats.label_area[5], 0.5);
    EXPECT_DOUBLE_EQ(stats.label_area[2], 0.5);
    EXPECT_DOUBLE_EQ(stats.min_angle, 45.0);
    EXPECT_EQ(stats.label_pixel_area, std::vector<double>({1, 0, 1, 0, 0, 2}));
}

// 40 separate isosceles triangles on a unit base with heights 0.02 .. 0.80
// (quality 2 sqrt(3) h / (1.5 + 2 h^2), rising with h), listed tallest
// first: q_p5 is the third smallest (h 0.06), q_median the 21st (h 0.42).
TEST(Output2d, QualityPositions) {
    Nodes2D nodes;
    Triangles2D tris;
    for (int k = 39; k >= 0; --k) {
        const double x = 3.0 * k, h = 0.02 * (k + 1);
        const int32_t first = int32_t(nodes.size());
        nodes.add(x, 0, 1, kInterior, -1, -1);
        nodes.add(x + 1, 0, 1, kInterior, -1, -1);
        nodes.add(x + 0.5, h, 1, kInterior, -1, -1);
        tris.tri.insert(tris.tri.end(), {first, first + 1, first + 2});
        tris.label.push_back(1);
        tris.spanning.push_back(0);
    }
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    write_output(image_of({1, 1, 1, 1}), plane_field({0, 1}), nodes, tris, mesh, stats);
    const auto q = [](double h) { return 2 * std::sqrt(3.0) * h / (1.5 + 2 * h * h); };
    EXPECT_EQ(stats.triangles, 40u);
    EXPECT_NEAR(stats.q_min, q(0.02), 1e-12);
    EXPECT_NEAR(stats.q_p5, q(0.06), 1e-12);
    EXPECT_NEAR(stats.q_median, q(0.42), 1e-12);
    EXPECT_NEAR(stats.min_angle, std::atan(0.04) * 180 / M_PI, 1e-9);
}

TEST(Output2d, NoTrianglesNoStatistics) {
    Nodes2D nodes;
    nodes.add(0, 0, 1, kInterior, -1, -1);
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    write_output(image_of({1, 1, 1, 1}), plane_field({0, 1}), nodes, Triangles2D{}, mesh, stats);
    EXPECT_TRUE(mesh.xy.empty());
    EXPECT_EQ(stats.min_angle, 0.0);
    EXPECT_EQ(stats.q_median, 0.0);
}

}  // namespace

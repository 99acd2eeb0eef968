// The placement measure on a two-label box worked by hand: 8^3 voxels,
// label 1 below x = 3.5 voxels and 2 above; the mesh fills the box (the
// union of the voxel cubes, [-0.5, 7.5] voxels on every axis) and puts its
// interface at x = 3.5 + d. Its tets lie wholly on one side of x = 3.5 and
// of x = 3.5 + d, so every random point of the slab between them disagrees
// and every other agrees: agreement 1 - d / 8 exactly, label 1's share
// 4 / (4 + d), label 2's 1. The interfaces
// are the box (at distance 0 from the voxel box) and two parallel squares of
// side 8 at distance d, where a point within d of the square's rim is nearer
// the box: the integral over one square of min(d, rim distance) is
// 64 d - 16 d^2 + 4 d^3 / 3, over a total interface area of 6 * 64 + 64.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "tetra/kor_placement.h"

namespace {

struct BoxCase {
    double voxel;  // mm
    double d;      // interface offset, voxels
};

// The box of 8^3 voxels of edge `voxel` split at x = 3.5 voxels; mesh of
// slabs cut at x = 3.5 and 3.5 + d, each cube of the lattice in 6 tets.
struct TwoLabelBox {
    tn::LabelVolume vol;
    std::vector<double> nodes;
    std::vector<int32_t> tets, labels;

    explicit TwoLabelBox(const BoxCase& c) {
        vol.nx = vol.ny = vol.nz = 8;
        vol.voxel_size = {c.voxel, c.voxel, c.voxel};
        vol.labels.resize(512);
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) vol.labels[size_t((k * 8 + j) * 8 + i)] = i < 4 ? 1 : 2;
        vol.max_label = 2;
        std::vector<double> xs = {-0.5, 1.5, 3.5}, ys = {-0.5, 1.5, 3.5, 5.5, 7.5};
        if (c.d > 0) xs.push_back(3.5 + c.d);
        xs.push_back(5.5);
        xs.push_back(7.5);
        const double cut = 3.5 + c.d;
        const size_t nx = xs.size(), ny = ys.size();
        for (size_t k = 0; k < ny; ++k)
            for (size_t j = 0; j < ny; ++j)
                for (size_t i = 0; i < nx; ++i)
                    for (double x : {xs[i], ys[j], ys[k]}) nodes.push_back(x * c.voxel);
        auto id = [&](size_t i, size_t j, size_t k) { return int32_t((k * ny + j) * nx + i); };
        // the 6 tets of a cube along its paths from corner 000 to 111
        const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (size_t k = 0; k + 1 < ny; ++k)
            for (size_t j = 0; j + 1 < ny; ++j)
                for (size_t i = 0; i + 1 < nx; ++i)
                    for (const auto& path : paths) {
                        size_t at[3] = {i, j, k};
                        tets.push_back(id(at[0], at[1], at[2]));
                        for (int axis : path) {
                            ++at[axis];
                            tets.push_back(id(at[0], at[1], at[2]));
                        }
                        labels.push_back(xs[i] < cut ? 1 : 2);
                    }
    }
    tn::PlacedMesh mesh() const { return {nodes, tets, labels}; }
};

TEST(Placement, TwoLabelBoxByHand) {
    for (const BoxCase& c : {BoxCase{1.0, 0.5}, BoxCase{2.0, 0.5}, BoxCase{1.0, 1.0}, BoxCase{0.5, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "voxel " << c.voxel << " mm, offset " << c.d << " voxels");
        const TwoLabelBox box(c);
        const tn::Agreement a = tn::measure_agreement(box.vol, box.mesh());
        EXPECT_NEAR(a.overall, 1 - c.d / 8, 1e-12);
        EXPECT_NEAR(a.per_label[1], 4 / (4 + c.d), 1e-12);
        EXPECT_NEAR(a.per_label[2], 1.0, 1e-12);
        EXPECT_NEAR(a.label_mean, (4 / (4 + c.d) + 1) / 2, 1e-12);
        EXPECT_EQ(a.labels, 2);
        if (c.d > 0) EXPECT_EQ(a.worst_label, 1);

        const tn::InterfaceDistance d = tn::measure_interface_distance(box.vol, box.mesh());
        const double square = 64 * c.d - 16 * c.d * c.d + 4 * c.d * c.d * c.d / 3;
        const double mean = square / (6 * 64 + 64);
        // the samples lie at most half a voxel apart: the rim band is
        // resolved to a few thousandths of a voxel
        EXPECT_NEAR(d.mesh_mean, mean, 2e-3);
        EXPECT_NEAR(d.voxel_mean, mean, 2e-3);
        EXPECT_NEAR(d.mean, mean, 2e-3);
        // more than 5 % of the area lies at distance d (the square less its
        // rim band): the 95th percentile is d itself
        EXPECT_NEAR(d.mesh_p95, c.d, 2e-3);
        EXPECT_NEAR(d.voxel_p95, c.d, 2e-3);
        EXPECT_NEAR(d.p95, c.d, 2e-3);
    }
}

// A lost label counts as agreement 0 in the per-label figures; a mesh that
// stands out of the voxel box disagrees there and its hull lies off the
// box by the overhang.
TEST(Placement, LostLabelAndOverhang) {
    TwoLabelBox box(BoxCase{1.0, 0.0});
    for (int32_t& l : box.labels) l = 1;
    for (size_t n = 0; n < box.nodes.size(); n += 3)
        if (box.nodes[n] > 7.4) box.nodes[n] = 8.5;  // one voxel past the box along +x
    const tn::Agreement a = tn::measure_agreement(box.vol, box.mesh());
    EXPECT_EQ(a.per_label[2], 0.0);
    EXPECT_EQ(a.worst_label, 2);
    EXPECT_NEAR(a.label_mean, (4.0 / 9.0 + 0.0) / 2, 1e-12);
    EXPECT_NEAR(a.overall, 4.0 / 9.0, 1e-12);
    const tn::InterfaceDistance d = tn::measure_interface_distance(box.vol, box.mesh());
    // voxel side: the interface square x = 3.5 has no mesh face; its points
    // lie their rim distance from the hull, the rest of the 448 voxel units
    // of area at most 1: 5 % of it (22.4) lies beyond t where
    // (8 - 2 t)^2 = 22.4, t = 1.634 (sampled at quarter points)
    EXPECT_NEAR(d.voxel_p95, 4 - std::sqrt(22.4) / 2, 0.15);
    // mesh side: the hull face x = 8.5 (64 of 416) lies 1 voxel off the box
    EXPECT_NEAR(d.mesh_p95, 1.0, 2e-3);
}

}  // namespace
